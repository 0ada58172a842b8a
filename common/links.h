#pragma once

// Whether a file-system entry is a link: the one decision of every walk, copy and removal that must
// never follow one.

#include <windows.h>

#include <string>

namespace wendrake::common {

// A link names another place: a reparse point whose tag is a name surrogate (a symbolic link, a
// junction, a mount point). Any other reparse point (a cloud-files placeholder, which OneDrive makes of
// every file in a synced folder, a deduplicated file, an app execution alias) is a plain file or folder
// whose data reads through its handle as usual. A reparse point whose tag reads as 0 counts as a link:
// no file system uses that tag, but Wine shows a host's symbolic link so, and an entry of unknown kind
// is never followed.
bool is_link(DWORD attributes, DWORD reparse_tag) noexcept;

// The attributes and reparse tag of `path`'s own directory entry (a link in its last element is not
// followed; the tag is 0 for an entry that is no reparse point). False when there is no such entry or
// it cannot be read.
bool entry_attributes(std::wstring const& path, DWORD& attributes, DWORD& reparse_tag) noexcept;

}  // namespace wendrake::common
