// Favourites saved into the prefix user's real %LOCALAPPDATA%\Wendrake\Favorites; the user's own
// Wendrake folder is moved aside for each case and put back afterwards.
#include "app/favourites.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "app/broker.h"
#include "common/handles.h"
#include "tests/support/test_support.h"

namespace wendrake::app {
namespace {

// Asks the shell for the user's LocalAppData folder, creating it if needed. On failure it returns
// an empty string, which SetUp asserts against.
std::wstring LocalAppData() {
  common::CoTaskPointer<wchar_t*> path;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, path.put()))) return {};
  return path.get();
}

bool Exists(std::wstring const& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Reads the raw bytes, so the comparison with FavouriteContent is exact to the byte.
std::string Bytes(std::wstring const& path) {
  std::vector<uint8_t> const bytes = testing::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Before each case the real Wendrake folder is renamed to a sibling "aside" name, so every case
// starts without one. After the case it is put back.
class FavouritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(sid.empty());
    if (Exists(base)) ASSERT_TRUE(MoveFileW(base.c_str(), aside.c_str()));
  }
  void TearDown() override {
    if (Exists(base)) {
      // An empty folder or a directory link goes with RemoveDirectoryW, and a plain file with
      // DeleteFileW. Only a folder with content needs RemoveTree.
      if (!RemoveDirectoryW(base.c_str()) && !DeleteFileW(base.c_str())) testing::RemoveTree(base);
    }
    // Runs after the removal above, because MoveFileW does not replace an existing target.
    if (Exists(aside)) MoveFileW(aside.c_str(), base.c_str());
  }

  // Returns an empty list when the Favorites folder does not exist yet.
  std::vector<std::wstring> Saved() const { return Exists(folder) ? testing::ListFolder(folder) : std::vector<std::wstring>{}; }

  std::wstring const root = LocalAppData();
  std::wstring const base = root + L"\\Wendrake";
  std::wstring const aside = root + L"\\Wendrake.test-aside";
  std::wstring const folder = base + L"\\Favorites";
  std::wstring const sid = CurrentUserSid();
};

struct ContentCase {
  char const* name;
  std::string text;
  std::string translation;
  std::string bytes;
};

class FavouriteContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(FavouriteContentTest, IsOneJsonLineWithBothTextsEscaped) {
  EXPECT_EQ(FavouriteContent(GetParam().text, GetParam().translation), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FavouriteContentTest,
    ::testing::Values(
        ContentCase{"Hello", "\xE4\xBD\xA0\xE5\xA5\xBD", "Hello",
                    "{\"v\":1,\"original\":\"\xE4\xBD\xA0\xE5\xA5\xBD\",\"english\":\"Hello\"}\n"},
        ContentCase{"QuoteBackslashControls", "a\"b", "x\\y\nz\tw\x7F",
                    "{\"v\":1,\"original\":\"a\\\"b\",\"english\":\"x\\\\y\\u000az\\u0009w\x7F\"}\n"},
        ContentCase{"TwoParagraphs", "p", "One.\n\nTwo.",
                    "{\"v\":1,\"original\":\"p\",\"english\":\"One.\\u000a\\u000aTwo.\"}\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// Two identical saves must produce two distinct files with the same content; no save merges with
// or replaces another.
TEST_F(FavouritesTest, AFreshUserGetsBothFoldersAndOneGuidFilePerSave) {
  std::string const text = "\xE4\xBD\xA0\xE5\xA5\xBD";
  ASSERT_TRUE(SaveFavourite(text, "Hello", sid));
  ASSERT_TRUE(SaveFavourite(text, "Hello", sid));
  std::vector<std::wstring> const names = Saved();
  ASSERT_EQ(names.size(), 2u);
  for (auto const& name : names) {
    // 43 = 1 for "{" + 36 for the GUID with its dashes + 6 for "}.json". Counting the brace as
    // index 0, the dashes sit at 9, 14, 19 and 24, and only upper-case hex digits may appear
    // between them.
    ASSERT_EQ(name.size(), 43u);
    EXPECT_EQ(name.front(), L'{');
    EXPECT_EQ(name.substr(37), L"}.json");
    for (size_t i = 1; i < 37; ++i) {
      wchar_t const c = name[i];
      bool const dash = i == 9 || i == 14 || i == 19 || i == 24;
      EXPECT_TRUE(dash ? c == L'-' : ((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) << i;
    }
    EXPECT_EQ(Bytes(folder + L"\\" + name), FavouriteContent(text, "Hello"));
  }

  // Both folders and the files carry the user's and SYSTEM's entries only. Wine keeps the entries
  // but not the protected flag, and reads a created folder's entries back with object and container
  // inheritance (measured: "D:P(A;;GA;;;SY)" on CreateDirectoryW reads back "D:(A;OICI;FA;;;SY)"),
  // so the inheritance flags are checked on the file only.
  common::LocalPointer<PSID> user;
  PSID raw = nullptr;
  // Converts the test's SID string into a binary SID so each entry's SID can be compared with
  // EqualSid.
  ASSERT_TRUE(ConvertStringSidToSidW(sid.c_str(), &raw));
  user.reset(raw);
  std::wstring const file = folder + L"\\" + names[0];
  // Checks the Wendrake folder, the Favorites folder and the first saved file: each must have
  // exactly two allow entries, one for the user and one for SYSTEM.
  for (std::wstring const& path : {base, folder, file}) {
    PACL dacl = nullptr;
    common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, descriptor.put()),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2) << path;
    bool sawUser = false;
    bool sawSystem = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      if (path == file) EXPECT_EQ(ace->Header.AceFlags & VALID_INHERIT_FLAGS, 0);
      PSID const who = &ace->SidStart;
      if (EqualSid(who, user.get())) sawUser = true;
      if (IsWellKnownSid(who, WinLocalSystemSid)) sawSystem = true;
    }
    EXPECT_TRUE(sawUser && sawSystem) << path;
  }
}

TEST_F(FavouritesTest, LongTextsAreSavedWhole) {
  std::string const text(4096, 'z');
  std::string const translation(32000, 'a');
  // A 4096-byte text and a 32000-byte translation must be written in full, matching
  // FavouriteContent byte for byte.
  ASSERT_TRUE(SaveFavourite(text, translation, sid));
  std::vector<std::wstring> const names = Saved();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Bytes(folder + L"\\" + names[0]), FavouriteContent(text, translation));
}

// An empty text, an empty translation or an empty SID each make the save fail before any folder or
// file is created.
TEST_F(FavouritesTest, NoTextOrNoTranslationSavesNothing) {
  EXPECT_FALSE(SaveFavourite("", "Hello", sid));
  EXPECT_FALSE(SaveFavourite("x", "", sid));
  EXPECT_FALSE(SaveFavourite("x", "Hello", L""));
  EXPECT_TRUE(Saved().empty());
}

// The files that the failing writer found in the folder while it ran.
std::vector<std::wstring> g_seenWhileWriting;
std::wstring g_folder;

TEST_F(FavouritesTest, AFileWhoseWriteFailsIsDeletedAgain) {
  g_folder = folder;
  g_seenWhileWriting.clear();
  // Half the content reaches the file, then the write fails.
  auto const failing = [](void* file, std::string_view content) {
    g_seenWhileWriting = testing::ListFolder(g_folder);
    // Writes the first half through the real writer and then reports failure, so the file holds
    // partial content when the save has to clean up.
    detail::WriteFavourite(file, content.substr(0, content.size() / 2));
    return false;
  };
  EXPECT_FALSE(detail::SaveFavourite("x", "Hello", sid, failing));
  EXPECT_EQ(g_seenWhileWriting.size(), 1u);  // the file existed when the write failed
  EXPECT_TRUE(Saved().empty());
  ASSERT_TRUE(SaveFavourite("x", "Hello", sid));  // and the next save is whole
  EXPECT_EQ(Saved().size(), 1u);
}

struct Obstacle {
  char const* name;
  bool wendrake;  // the obstacle replaces "Wendrake" (else "Favorites")
  bool link;      // a host-side directory link (else a file)
};

class FavouriteObstacleTest : public FavouritesTest, public ::testing::WithParamInterface<Obstacle> {};

// Either "Wendrake" or "Favorites" is replaced by a plain file or by a directory link into a
// scratch folder. The save must fail, must write nothing through the link, and must leave the
// file's single byte unchanged.
TEST_P(FavouriteObstacleTest, AFileOrALinkInPlaceOfAFolderFailsAndWritesNothing) {
  testing::ScratchFolder target(L"favourites-target");
  // For a Favorites obstacle, the Wendrake folder is created first so that only the inner name is
  // blocked.
  if (!GetParam().wendrake) ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  std::wstring const blocked = GetParam().wendrake ? base : folder;
  if (GetParam().link) {
    ASSERT_TRUE(testing::HostDirectoryLink(target.path(), blocked));
  } else {
    testing::WriteBytes(blocked, {'x'});
  }
  EXPECT_FALSE(SaveFavourite("x", "Hello", sid));
  EXPECT_TRUE(testing::ListFolder(target.path()).empty());
  if (GetParam().link) {
    testing::HostRemoveLink(blocked);
  } else {
    EXPECT_EQ(Bytes(blocked), "x");
    DeleteFileW(blocked.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, FavouriteObstacleTest,
                         ::testing::Values(Obstacle{"FavoritesIsAFile", false, false},
                                           Obstacle{"WendrakeIsAFile", true, false},
                                           Obstacle{"FavoritesIsALink", false, true},
                                           Obstacle{"WendrakeIsALink", true, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrake::app
