#pragma once

// Link-safe removal of a folder tree. std::filesystem::remove_all of MinGW follows directory links
// and would delete what a junction or symbolic link points at; this walk never enters a link.

#include <string>

namespace wendrake::common {

// Deletes `path` and everything below it. A reparse point (junction, symbolic link, mount point) is
// removed itself, never entered; read-only files are made writable first. True when `path` and
// everything below it are gone; a path that does not exist counts as gone.
bool remove_tree(std::wstring const& path);

}  // namespace wendrake::common
