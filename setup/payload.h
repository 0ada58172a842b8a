#pragma once

// The files of a new version folder: the payload tree, checked against the list that the package build
// wrote into the installer, and the copy of the running installer.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/handles.h"
#include "setup/payload_list.h"

namespace wendrake::setup::detail {

// The list in the running installer's resources; empty when it has none.
std::string_view own_payload_list() noexcept;

// Copies the payload tree into `target` with our own walk: a link anywhere stops the copy before
// anything is copied through it, and every folder stays open until the end, so none can be swapped
// for a link after it was checked. Every file is hashed as it is written and compared with `list`;
// what the list does not name, a file of another size or hash, a file it names that is missing, and a
// list that does not parse all throw "incomplete_payload", as a missing required file does. Throws
// "payload_symlink" or the file system's error otherwise.
void copy_payload(std::filesystem::path const& payload, std::filesystem::path const& target, std::string_view list);

// The running installer's own file, opened without write or delete sharing (so that it can be neither
// changed nor renamed while held) and checked to be the file of the image that runs: a program started
// from a folder that its user can write may have been renamed and another file put at its path.
// Throws "executable_path".
common::FileHandle open_running_image();
// Whether `file` is the file mapped as the running program's image: the same volume and file ID as the
// file that the mapping's name opens, however either name is spelt.
bool is_running_image(HANDLE file);
// Copies the installer held by `image` (open_running_image) to `target`\WendrakeSetup.exe; throws the
// file system's error.
void copy_installer(HANDLE image, std::filesystem::path const& target);

}  // namespace wendrake::setup::detail
