#pragma once

// Deleting the version folder of an upgrade that failed, once the previous version is the registered
// one again. It can be run again after an interruption and goes on where it stopped.

#include <filesystem>

#include "setup/layout.h"

namespace wendrake::setup::detail {

// True when `dir` and everything in it is gone; every fault is false with the folder as it then is.
bool cleanup_inactive_upgrade(std::filesystem::path const& dir, PreviousInstall const& previous) noexcept;

}  // namespace wendrake::setup::detail
