#pragma once

// Internal to the services library: the access rights of the folders it creates, and the folder
// chains themselves.

#include <span>
#include <string>

namespace wendrake::services::detail {

// The security descriptor of the services folder: protected, full access for SYSTEM and the user.
std::wstring folderSddl(std::wstring const& userSid);

// The same, and read and execute (never write) for the local Administrators group, inherited alike: for
// a folder from which a program runs elevated. On a standard account the elevation prompt runs it as
// the administrator who answered, whom the two entries alone would deny its own files.
std::wstring installerFolderSddl(std::wstring const& userSid);

// The SID string of the current user; the storage Failure when it cannot be read.
std::wstring currentUserSid();

// Whether `path` is a directory and not a reparse point (junction, symbolic link, mount point).
bool plainDirectory(std::wstring const& path) noexcept;
// Whether `path` is a file: neither a directory nor a reparse point.
bool plainFile(std::wstring const& path) noexcept;

// Creates the folder `path` with the access rights of `sddl`; false when it exists already or cannot be
// made.
bool makeFolder(std::wstring const& path, std::wstring const& sddl);

// Creates each of `levels` in turn below `base` with the access rights of `sddl` (a level that
// exists keeps its own), requires each to be a plain directory, and applies the protected DACL to the
// last one whether or not it existed. Returns the last level's full path, or empty on any failure.
std::wstring makeFolderChain(std::wstring const& base, std::span<wchar_t const* const> levels,
                             std::wstring const& sddl);

}  // namespace wendrake::services::detail
