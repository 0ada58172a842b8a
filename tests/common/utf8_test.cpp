#include "common/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/hex.h"
#include "tests/support/utf8_cases.h"

namespace {

using wendrake::common::decode_utf8;
using wendrake::common::is_strict_utf8;
using wendrake::testing::kUtf8Cases;
using wendrake::testing::StrictlyValid;
using wendrake::testing::Utf8Case;

// Decodes the whole text with decode_utf8; false at the first refusal.
bool DecodeAll(std::string_view text, std::u32string& points) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t const length = decode_utf8(text, i, c);
    if (length == 0) return false;
    points += c;
    i += length;
  }
  return true;
}

class Utf8Table : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, DecoderAndStrictCheckAgree) {
  Utf8Case const& c = GetParam();
  std::u32string points;
  EXPECT_EQ(DecodeAll(c.bytes, points), c.wellFormed);
  if (c.wellFormed) {
    EXPECT_EQ(points, c.points);
  }
  EXPECT_EQ(is_strict_utf8(c.bytes), StrictlyValid(c));
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Table, testing::ValuesIn(kUtf8Cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(DecodeUtf8, OffsetAtOrPastTheEndDecodesNothing) {
  std::string const storage = "ab\xE4\xB8\xAD";
  // A view that ends before the bytes stored after it: a read past its end would decode them.
  std::string_view const text(storage.data(), 2);
  for (size_t offset : {size_t{2}, size_t{3}, size_t{100}, SIZE_MAX}) {
    char32_t c = U'x';
    EXPECT_EQ(decode_utf8(text, offset, c), 0u) << offset;
    EXPECT_EQ(c, U'x');
  }
  EXPECT_EQ(decode_utf8(std::string_view(), 0, *std::make_unique<char32_t>()), 0u);
}

TEST(DecodeUtf8, ReadsOneCodePointAtAnOffset) {
  std::string_view const text = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";
  char32_t c = 0;
  EXPECT_EQ(decode_utf8(text, 1, c), 3u);
  EXPECT_EQ(c, U'\x4E2D');
  EXPECT_EQ(decode_utf8(text, 4, c), 4u);
  EXPECT_EQ(c, U'\x1F600');
  EXPECT_EQ(decode_utf8(text, 2, c), 0u);  // inside a sequence
  EXPECT_EQ(decode_utf8(text.substr(0, 7), 4, c), 0u);  // cut by the view
}

TEST(LowerHex, EncodesAndChecks) {
  unsigned char const bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(wendrake::common::lower_hex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(wendrake::common::lower_hex(bytes, 0), "");
  std::string out = "\\u00";
  wendrake::common::append_lower_hex(out, bytes + 1, 1);
  EXPECT_EQ(out, "\\u000f");

  using wendrake::common::is_lower_hex;
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdef", 15));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16));
  EXPECT_FALSE(is_lower_hex(std::string_view("01\0f", 4), 4));
}

}  // namespace
