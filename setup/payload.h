#pragma once

// The files of a new version folder: the payload tree and the copy of the running installer.

#include <filesystem>

namespace wendrake::setup::detail {

// Copies the payload tree into `target` with our own walk: a link anywhere stops the copy before
// anything is copied through it, and every folder stays open until the end, so none can be swapped
// for a link after it was checked. Throws "incomplete_payload" when a required file is missing,
// "payload_symlink", or the file system's error.
void copy_payload(std::filesystem::path const& payload, std::filesystem::path const& target);
// Copies the running installer to `target`\WendrakeSetup.exe; throws the file system's error.
void copy_installer(std::filesystem::path const& target);

}  // namespace wendrake::setup::detail
