#include "common/remove_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/links.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::testing;

// Only a name surrogate is a link. The tags a user meets in synced and managed folders (every file
// OneDrive keeps is a cloud placeholder, even with its data on the disk) are plain entries; Wine
// cannot make them, so the decision is tested by its attributes and tag.
TEST(LinkDecision, NameSurrogatesOnly) {
  DWORD const reparse_file = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  DWORD const reparse_folder = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  struct Row {
    char const* name;
    DWORD attributes;
    DWORD tag;
    bool link;
  };
  Row const rows[] = {
      {"symbolic link", reparse_file, IO_REPARSE_TAG_SYMLINK, true},
      {"junction (mount point)", reparse_folder, IO_REPARSE_TAG_MOUNT_POINT, true},
      {"a tag that reads as 0 (a host link under Wine)", reparse_folder, 0, true},
      {"cloud placeholder", reparse_file, IO_REPARSE_TAG_CLOUD, false},
      {"cloud placeholder, first kind", reparse_file, IO_REPARSE_TAG_CLOUD_1, false},
      {"cloud placeholder folder, last kind", reparse_folder, IO_REPARSE_TAG_CLOUD_F, false},
      {"app execution alias", reparse_file, IO_REPARSE_TAG_APPEXECLINK, false},
      {"deduplicated file", reparse_file, IO_REPARSE_TAG_DEDUP, false},
      {"a stale tag without the attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, false},
      {"plain folder", FILE_ATTRIBUTE_DIRECTORY, 0, false},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(wendrake::common::is_link(row.attributes, row.tag), row.link) << row.name;
  }
}

// The walk never enters a directory link: what the link points at stays.
TEST(RemoveTree, LeavesLinkedFoldersAlone) {
  ScratchFolder place(L"remove-tree-links");
  std::wstring const outside = place / L"outside";
  std::wstring const data = place / L"data";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  WriteBytes(outside + L"\\keep", {1, 2, 3});
  ASSERT_TRUE(CreateDirectoryW(data.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((data + L"\\user.db").c_str(), nullptr));
  WriteBytes(data + L"\\user.db\\LOG", {4});
  ASSERT_TRUE(HostDirectoryLink(outside, data + L"\\link"));

  wendrake::common::remove_tree(data);
  EXPECT_EQ(ReadBytes(outside + L"\\keep"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(GetFileAttributesW((data + L"\\user.db").c_str()), INVALID_FILE_ATTRIBUTES);
  HostRemoveLink(data + L"\\link");

  EXPECT_TRUE(wendrake::common::remove_tree(data));
  EXPECT_EQ(GetFileAttributesW(data.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(RemoveTree, RemovesReadOnlyFilesAndCountsAMissingPathAsGone) {
  ScratchFolder place(L"remove-tree-plain");
  std::wstring const tree = place / L"tree";
  ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((tree + L"\\inner").c_str(), nullptr));
  WriteBytes(tree + L"\\inner\\locked", {7});
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\inner\\locked").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(wendrake::common::remove_tree(tree));
  EXPECT_EQ(GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(wendrake::common::remove_tree(tree));
}

}  // namespace
