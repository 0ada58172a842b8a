#pragma once

// Deleting the version folder of an upgrade that failed, once the previous version is the registered
// one again. It can be run again after an interruption and goes on where it stopped.

#include <filesystem>

#include "setup/layout.h"

namespace wendrake::setup::detail {

// How a clean-up begins. An upgrade that ended before its record was written (a crash while the
// payload was copied) changed nothing outside its folder and saved no complete snapshots: the saved
// state is then not compared, and no clean-up record is made from a record that does not exist.
enum class CleanupStart { recorded, unrecorded };

// True when `dir` and everything in it is gone; every fault is false with the folder as it then is.
bool cleanup_inactive_upgrade(std::filesystem::path const& dir, PreviousInstall const& previous,
                              CleanupStart start = CleanupStart::recorded) noexcept;

}  // namespace wendrake::setup::detail
