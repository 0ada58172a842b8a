// The shipped rime.dll with a local application data folder whose name is not ASCII, under a zh_CN
// locale (ANSI code page 936): librime opens its files through narrow paths in that code page, so
// the runtime must hand it every folder in that form for the user dictionary to be written.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ime/rime_folder.h"
#include "ime/rime_runtime.h"
#include "tests/ime/rime_local_app_data.h"
#include "tests/support/test_support.h"

namespace wendrake::ime {
namespace {

using testing::LocalAppDataAt;
using testing::ScratchFolder;

EngineView Type(RimeEngine& engine, const std::string& keys)
{
  EngineView view;
  for (char c : keys) engine.process(static_cast<unsigned char>(c), view);
  return view;
}

std::string Narrow(const std::wstring& text, UINT codePage)
{
  std::string bytes(text.size() * 4, '\0');
  const int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                                       static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return bytes;
}

bool IsAscii(const std::string& text)
{
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// Everything below depends on it: the test runs with LC_ALL=zh_CN.UTF-8.
TEST(RimeUserFolder, RunsUnderCodePage936)
{
  ASSERT_EQ(GetACP(), 936u);
}

TEST(RimeUserFolder, FoldersAreGivenInTheAnsiCodePageOrAsShortNames)
{
  ScratchFolder scratch(L"rime-folder");
  const std::wstring chinese = scratch / L"\u7528\u6237\u6570\u636e";        // 用户数据
  const std::wstring unheld = scratch / L"\uD55C\uAD6D\U0001F600";           // 한국😀: not in code page 936
  ASSERT_TRUE(CreateDirectoryW(chinese.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(unheld.c_str(), nullptr));

  EXPECT_EQ(RimeFolder(L"C:\\Program Files\\Wendrake\\Resources\\rime"), "C:\\Program Files\\Wendrake\\Resources\\rime");
  EXPECT_EQ(RimeFolder(chinese), Narrow(chinese, 936));
  const std::string shortName = RimeFolder(unheld);
  EXPECT_FALSE(shortName.empty());
  EXPECT_TRUE(IsAscii(shortName)) << shortName;
  // The short name names the same folder.
  wchar_t longName[MAX_PATH] = {};
  const std::wstring wideShort(shortName.begin(), shortName.end());
  ASSERT_NE(GetLongPathNameW(wideShort.c_str(), longName, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(longName), unheld);
  // A folder that does not exist has no short name either.
  EXPECT_EQ(RimeFolder(scratch / L"\U0001F600missing"), "");
}

// What the user picks is learnt: after a new runtime, the fifth candidate of "ni" comes first.
TEST(RimeUserFolder, TheUserDictionaryIsWrittenAndReadBack)
{
  struct Case {
    const char* name;
    const wchar_t* folder;
  };
  for (const Case& c : {Case{"Chinese name", L"\u7528\u6237\u6570\u636e"},
                        Case{"name outside code page 936", L"\uD55C\uAD6D\U0001F600"}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch(L"rime-user-folder");
    const std::wstring local = scratch / c.folder;
    ASSERT_TRUE(CreateDirectoryW(local.c_str(), nullptr));
    LocalAppDataAt redirect(local);
    std::string picked;
    {
      RimeEngine engine;
      ASSERT_NE(engine.session, 0u);
      EXPECT_EQ(engine.runtime->userDir, RimeFolder(local + L"\\Wendrake\\Rime"));
      EngineView view = Type(engine, "ni");
      ASSERT_EQ(view.candidates.size(), 5u);
      picked = view.candidates[4];
      ASSERT_NE(view.candidates[0], picked);
      EXPECT_TRUE(engine.process('5', view));
      EXPECT_EQ(view.commit, picked);
    }
    // The last engine went, so this is a new runtime.
    RimeEngine engine;
    ASSERT_NE(engine.session, 0u);
    const EngineView view = Type(engine, "ni");
    ASSERT_FALSE(view.candidates.empty());
    EXPECT_EQ(view.candidates[0], picked);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(local) / L"Wendrake" / L"Rime" / L"luna_pinyin.userdb.txt"));
  }
}

}  // namespace
}  // namespace wendrake::ime
