#include "ime/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wendrake::ime::ModuleDirectory;
using wendrake::ime::Utf8;
using wendrake::ime::Wide;

TEST(Conversions, RoundTripValidText) {
  std::string const utf8 = "你好, Wendrake \xF0\x9F\x98\x80";
  std::wstring const wide = L"你好, Wendrake \xD83D\xDE00";
  EXPECT_EQ(Wide(utf8), wide);
  EXPECT_EQ(Utf8(wide), utf8);
  EXPECT_EQ(Wide(""), L"");
  EXPECT_EQ(Utf8(L""), "");
}

TEST(Conversions, InvalidSequencesGiveEmptyText) {
  // The shared conversion's own suite runs every strict UTF-8 case; one row shows Wide uses it.
  EXPECT_EQ(Wide("a\xED\xA0\x80"), L"");  // encoded surrogate

  std::wstring const invalidUtf16[] = {std::wstring(1, wchar_t(0xD800)), L"a" + std::wstring(1, wchar_t(0xDC00)),
                                       std::wstring(1, wchar_t(0xDE00)) + std::wstring(1, wchar_t(0xD83D))};
  for (auto const& text : invalidUtf16) EXPECT_EQ(Utf8(text), "");
}

TEST(ModuleDirectory, IsTheFolderWithoutTrailingSeparator) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring program(path, length);
  std::wstring const directory = ModuleDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_NE(directory.back(), L'\\');
  EXPECT_EQ(program.substr(0, directory.size() + 1), directory + L"\\");
  EXPECT_EQ(program.find(L'\\', directory.size() + 1), std::wstring::npos);
}

TEST(HResultFromWin32, KeepsSuccessAndMapsErrors) {
  EXPECT_EQ(wendrake::ime::HResultFromWin32(0), S_OK);
  EXPECT_EQ(wendrake::ime::HResultFromWin32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(wendrake::ime::HResultFromWin32(0x12345), static_cast<HRESULT>(0x80072345));
}

}  // namespace
