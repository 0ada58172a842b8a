#pragma once

// Deleting the version folder of an upgrade that failed, once the previous version is the registered
// one again. It can be run again after an interruption and goes on where it stopped.

#include <filesystem>

#include "setup/layout.h"
#include "setup/snapshots.h"

namespace wendrake::setup::detail {

// How a clean-up begins. An upgrade that ended before its record was written (a crash while the
// payload was copied) changed nothing outside its folder and saved no complete snapshots: the saved
// state is then not compared, and no clean-up record is made from a record that does not exist.
enum class CleanupStart { recorded, unrecorded };

// True when `dir` and everything in it is gone; every fault is false with the folder as it then is.
bool cleanup_inactive_upgrade(std::filesystem::path const& dir, PreviousInstall const& previous,
                              CleanupStart start = CleanupStart::recorded) noexcept;

// What an upgrade saved in its new folder about the state before it. Throws "snapshot_read".
struct SavedState {
  Snapshot startup;
  ShortcutSnapshots shortcuts;
  BrandSnapshots brand;
};
SavedState read_saved_state(std::filesystem::path const& dir);

// Puts the installation before an upgrade back: the recorded library registered again, its uninstall
// entry with the saved display values, the saved autostart value and shortcuts. Every part is
// attempted; true when all of them succeeded. `dir` is the new folder: only a shortcut pointing into it
// may be replaced.
bool put_back_previous(std::filesystem::path const& dir, PreviousInstall const& record, SavedState const& saved) noexcept;

// Renames the pending record of `dir` to the recovered one; false when that failed.
bool mark_recovered(std::filesystem::path const& dir) noexcept;

// InstallLocation of the uninstall entry as it stands, empty when there is none. Throws
// "uninstall_registry_read", "registry_string".
std::filesystem::path registered_location();

// Neither the autostart value nor a Start-menu shortcut starts the companion of `dir`. Throws the codes
// of the readers (registry, snapshots).
bool nothing_starts_from(std::filesystem::path const& dir);
// Nothing registered refers to `dir`: no uninstall entry names it, the text service's server does not
// lie in it, and nothing_starts_from(dir). Throws the codes of the readers (registry, snapshots).
bool nothing_points_into(std::filesystem::path const& dir);

}  // namespace wendrake::setup::detail
