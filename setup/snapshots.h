#pragma once

// What an installation changes outside its own folder, captured before the change and put back byte
// for byte: the autostart value, the two Start-menu shortcuts and the uninstall entry's display values.
// An upgrade also saves them as snapshot files in its new version folder.

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace wendrake::setup::detail {

inline constexpr size_t kMaxSnapshotBytes = 65536;

struct Snapshot {
  bool exists = false;
  uint32_t type = 0;  // the registry value type; 0 for shortcut files and for anything absent
  std::vector<uint8_t> data;
};

struct ShortcutSnapshots {
  Snapshot current;
  Snapshot legacy;
};

// DisplayName, Publisher, DisplayIcon of the uninstall entry, in this order.
using BrandSnapshots = std::array<Snapshot, 3>;
inline constexpr std::array<wchar_t const*, 3> kBrandValues = {L"DisplayName", L"Publisher", L"DisplayIcon"};

// Directly in the new version folder: autostart, shortcut, legacy shortcut, then the three brand values.
inline constexpr std::array<wchar_t const*, 6> kSnapshotFiles = {
    L"wendrake-previous-startup.bin",      L"wendrake-previous-shortcut.bin",
    L"wendrake-previous-legacy-shortcut.bin", L"wendrake-previous-display-name.bin",
    L"wendrake-previous-publisher.bin",    L"wendrake-previous-display-icon.bin",
};

// Throws "startup_snapshot".
Snapshot startup_snapshot();
// Throws "brand_snapshot".
BrandSnapshots brand_snapshots();
// Throws "shortcut_snapshot", "common_programs".
Snapshot shortcut_snapshot(bool legacy);
// The shortcut's raw target is `folder`\Wendrake.exe of an owned version folder. Throws only what
// install_root throws.
bool owned_shortcut(std::filesystem::path const& shortcut, std::filesystem::path const& folder);
// True when the shortcut is gone or is not the folder's; only the folder's own is deleted. Throws
// "shortcut_snapshot", "common_programs", "program_files".
bool remove_owned_shortcut(bool legacy, std::filesystem::path const& folder);
bool same_snapshot(Snapshot const& a, Snapshot const& b) noexcept;

// Throws "snapshot_write".
void write_snapshot(std::filesystem::path const& path, Snapshot const& snapshot);
// Throws "snapshot_read".
Snapshot read_snapshot(std::filesystem::path const& path);
ShortcutSnapshots read_shortcuts(std::filesystem::path const& dir);
BrandSnapshots read_brand(std::filesystem::path const& dir);

// Each puts the state back and reports every fault as false. `dir` is the version folder being
// installed: only a shortcut pointing into it may be replaced or deleted.
bool restore_startup(Snapshot const& snapshot) noexcept;
bool restore_brand(BrandSnapshots const& brand) noexcept;
bool restore_shortcut(Snapshot const& snapshot, std::filesystem::path const& dir, bool legacy) noexcept;
bool restore_shortcuts(ShortcutSnapshots const& shortcuts, std::filesystem::path const& dir) noexcept;

}  // namespace wendrake::setup::detail
