#pragma once

// Link-safe walk and removal of a folder tree. std::filesystem::remove_all of MinGW follows directory links
// and would delete what a junction or symbolic link points at; this walk never enters a link.

#include <windows.h>

#include <string>
#include <vector>

namespace wendrake::common {

struct TreeEntry {
  std::wstring path;  // `root` followed by the entry's relative path
  DWORD attributes = 0;
  bool link = false;  // is_link (links.h) of its attributes and reparse tag
};

// Everything below `root` (not `root` itself), folder by folder, each entry before its contents. A link
// (links.h) is reported and never entered. Throws
// std::runtime_error("tree_walk") when a folder cannot be listed whole.
std::vector<TreeEntry> walk_tree(std::wstring const& root);

// Deletes one file, empty folder or link: the one deletion rule of every installer removal. A link is
// removed itself, never followed, and keeps its attributes; another file's read-only attribute is
// cleared first, so that a copied read-only file deletes like any other. True when `path` is gone
// afterwards, also when it never existed.
bool remove_entry(std::wstring const& path);

// Deletes `path` and everything below it. A link (junction, symbolic link, mount point) is removed
// itself, never entered; read-only files are made writable first. True when `path` and
// everything below it are gone; a path that does not exist counts as gone.
bool remove_tree(std::wstring const& path);

}  // namespace wendrake::common
