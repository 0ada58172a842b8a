#include "common/remove_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace wendrake::testing;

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
