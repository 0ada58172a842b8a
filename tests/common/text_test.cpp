#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/utf8_cases.h"

namespace {

using wendrake::common::utf8_to_wide;
using wendrake::common::wide_to_utf8;

// Every case of the shared table: well-formed text converts (U+0000 too) and comes back unchanged.
TEST(TextConversion, FollowsTheStrictDecoder) {
  for (auto const& c : wendrake::testing::kUtf8Cases) {
    std::optional<std::wstring> const wide = utf8_to_wide(c.bytes);
    ASSERT_EQ(wide.has_value(), c.wellFormed) << c.name;
    if (wide) {
      EXPECT_EQ(wide_to_utf8(*wide), std::string(c.bytes)) << c.name;
    }
  }
}

TEST(TextConversion, SurrogatePairsAndLoneSurrogates) {
  EXPECT_EQ(utf8_to_wide("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
  EXPECT_EQ(utf8_to_wide("\xF4\x8F\xBF\xBF"), std::wstring(L"\xDBFF\xDFFF"));
  EXPECT_EQ(wide_to_utf8(L"\xD800\xDC00"), std::string("\xF0\x90\x80\x80"));
  EXPECT_EQ(wide_to_utf8(L"\xFFFF"), std::string("\xEF\xBF\xBF"));
  EXPECT_EQ(wide_to_utf8(L""), std::string());

  std::wstring const lone[] = {std::wstring(1, wchar_t(0xD800)), L"a" + std::wstring(1, wchar_t(0xDC00)),
                               std::wstring(1, wchar_t(0xDE00)) + std::wstring(1, wchar_t(0xD83D)),
                               std::wstring(1, wchar_t(0xD83D)) + L"a"};
  for (std::wstring const& text : lone) EXPECT_FALSE(wide_to_utf8(text).has_value());
}

}  // namespace
