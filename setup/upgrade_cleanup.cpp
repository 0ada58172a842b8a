#include "setup/upgrade_cleanup.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/handles.h"
#include "common/remove_tree.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "setup/snapshots.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;

namespace {

// Files directly in the folder that the payload pass leaves for the ordered removal at the end.
bool control_file(std::wstring const& name) {
  std::array<wchar_t const*, 5> const records = {kUpgradePending, kUpgradeRecovered, kUpgradeCleanupReady,
                                                 kInstallMarker, kSetupExe};
  for (wchar_t const* record : records) {
    if (name == record) return true;
  }
  for (wchar_t const* snapshot : kSnapshotFiles) {
    if (name == snapshot) return true;
  }
  return false;
}

// The program that the autostart command line starts: the quoted first part, or up to the first space.
fs::path autostart_program(Snapshot const& value) {
  if (!value.exists || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) return {};
  std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
  text = text.substr(0, text.find(L'\0'));
  if (!text.empty() && text.front() == L'"') return text.substr(1, text.find(L'"', 1) - 1);
  return text.substr(0, text.find(L' '));
}

}  // namespace

fs::path registered_location() {
  common::RegKey entry;
  LSTATUS const status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, entry.put());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) throw std::runtime_error("uninstall_registry_read");
  return read_registry_string(entry.get(), L"InstallLocation", true);
}

// The state from before the upgrade is fully back: autostart value, both shortcuts, brand values.
bool state_restored(fs::path const& dir) {
  ShortcutSnapshots const shortcuts = read_shortcuts(dir);
  BrandSnapshots const saved_brand = read_brand(dir);
  BrandSnapshots const brand = brand_snapshots();
  Snapshot const startup = startup_snapshot();
  Snapshot const saved_startup = read_snapshot(dir / kSnapshotFiles[0]);
  if (!same_snapshot(startup, saved_startup)) return false;
  if (!same_snapshot(shortcut_snapshot(false), shortcuts.current)) return false;
  if (!same_snapshot(shortcut_snapshot(true), shortcuts.legacy)) return false;
  for (size_t i = 0; i < brand.size(); ++i) {
    if (!same_snapshot(brand[i], saved_brand[i])) return false;
  }
  return true;
}

SavedState read_saved_state(fs::path const& dir) {
  return {read_snapshot(dir / kSnapshotFiles[0]), read_shortcuts(dir), read_brand(dir)};
}

bool put_back_previous(fs::path const& dir, PreviousInstall const& record, SavedState const& saved) noexcept {
  bool restored = register_dll(record.com_dll, false);
  try {
    record_uninstall(record.location, record.version);
    restored = restore_brand(saved.brand) && restored;
  } catch (...) {
    restored = false;
  }
  restored = restore_startup(saved.startup) && restored;
  restored = restore_shortcut(saved.shortcuts.current, dir, false) && restored;
  return restore_shortcut(saved.shortcuts.legacy, dir, true) && restored;
}

bool mark_recovered(fs::path const& dir) noexcept {
  return MoveFileExW((dir / kUpgradePending).c_str(), (dir / kUpgradeRecovered).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool nothing_starts_from(fs::path const& dir) {
  return !owned_shortcut(shortcut_path(false), dir) && !owned_shortcut(shortcut_path(true), dir) &&
         !same_path(autostart_program(startup_snapshot()), dir / kCompanionExe);
}

bool nothing_points_into(fs::path const& dir) {
  fs::path const location = registered_location();
  fs::path const library = current_com_dll();
  return !(!location.empty() && same_path(location, dir)) && !(!library.empty() && same_path(library.parent_path(), dir)) &&
         nothing_starts_from(dir);
}

bool cleanup_inactive_upgrade(fs::path const& dir, PreviousInstall const& previous, CleanupStart start) noexcept {
  try {
    if (same_path(executable_path().parent_path(), dir)) return false;

    PreviousInstall const registered = previous_install(install_root());
    if (!registered.found || same_path(registered.location, dir) ||
        !same_path(registered.location, previous.location) || registered.version != previous.version ||
        !same_path(registered.com_dll, previous.com_dll)) {
      return false;
    }
    if (!quit_companion(previous.location, dir, false)) return false;

    bool const recorded = start == CleanupStart::recorded;
    bool const begun = is_plain_file(dir / kUpgradeCleanupReady);
    if (recorded && !begun && !state_restored(dir)) return false;

    // Our own walk: std::filesystem's recursive iterator follows directory links under MinGW.
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    for (common::TreeEntry const& entry : common::walk_tree(dir.native())) {
      if (entry.link) return false;
      fs::path const path(entry.path);
      if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(path);
      } else if (!(same_path(path.parent_path(), dir) && control_file(path.filename().native()))) {
        files.push_back(path);
      }
    }
    // A file that an application still holds (the shell keeps a registered library loaded) is set
    // aside for the restart, so that the folder goes now.
    std::wstring const version = dir.filename().native();
    bool removed = true;
    for (fs::path const& file : files) removed = remove_or_set_aside(file, version) && removed;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) removed = common::remove_entry(folder->native()) && removed;
    if (!removed) return false;

    if (recorded && !begun) {
      fs::path const recovered = dir / kUpgradeRecovered;
      fs::path const source = is_plain_file(recovered) ? recovered : dir / kUpgradePending;
      if (!CopyFileW(source.c_str(), (dir / kUpgradeCleanupReady).c_str(), TRUE)) return false;
    }

    std::vector<fs::path> last = {dir / kSetupExe, dir / kUpgradePending, dir / kUpgradeRecovered};
    for (wchar_t const* snapshot : kSnapshotFiles) last.push_back(dir / snapshot);
    last.insert(last.end(), {dir / kUpgradeCleanupReady, dir / kInstallMarker, dir});
    for (fs::path const& path : last) {
      if (!remove_or_set_aside(path, version)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace wendrake::setup::detail
