// Install and upgrade as one transaction: everything outside the new version folder is captured
// first, every failure undoes exactly what was begun, and an upgrade commits by deleting its record.

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "common/com_ptr.h"
#include "common/handles.h"
#include "common/links.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "setup/operations.h"
#include "setup/payload.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "setup/upgrade_cleanup.h"

namespace wendrake::setup {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr wchar_t kInstallTitle[] = L"言屿 · 安装";
constexpr wchar_t kNextTitle[] = L"言屿 · 下一步";
constexpr wchar_t kConfirmText[] =
    L"安装言屿 Windows 版？\n\n当前安装包没有 Windows 代码签名。安装不会更改默认键盘。\n\n"
    L"请先切换到微软拼音，并关闭正在输入的应用。";
constexpr wchar_t kInstalledText[] = L"当前已安装此版本或更高版本。安装器不会覆盖现有目录或降级。";
constexpr wchar_t kTargetAfterUpgradeText[] =
    L"新版本目录已存在，不能覆盖。若它属于上次失败的升级，请先恢复旧版，再从完整解压包中的安装器运行 "
    L"--cleanup-failed-upgrade。清理成功后可重试安装；不要卸载旧版来绕过保护。";
constexpr wchar_t kTargetText[] = L"此版本目录已经存在，不能覆盖。请保留文件并反馈当前安装或恢复状态。";
constexpr wchar_t kCompanionBusyText[] =
    L"旧版学习程序尚未安全退出，升级没有开始。请从言屿托盘退出，稍后重试。旧版本的文件都已保留。";
constexpr wchar_t kNextStepsText[] =
    L"安装文件和输入法注册已完成。\n\n1. 关闭安装器。\n2. 从开始菜单或安装目录打开“言屿”。\n"
    L"3. 在设置 → 时间和语言 → 中文（简体）→ 语言选项 → 添加键盘中添加言屿。\n"
    L"4. 用 Win + 空格切换，再在记事本输入 nihao，并按空格。\n\n"
    L"若键盘未出现，先注销并重新登录。真实输入效果还需要按随包验收步骤检查。";
constexpr wchar_t kShortcutDescription[] = L"言屿中文输入与英语学习";

struct Snapshots {
  Snapshot startup;
  ShortcutSnapshots shortcuts;
  BrandSnapshots brand;
};

// How far stage two got; the rollback undoes exactly these.
struct Progress {
  bool registration = false;
  bool entry = false;
  bool autostart = false;
  bool shortcut = false;
};

// The install root's two folders, made when missing; everything above them must be plain folders.
void prepare_install_root(fs::path const& root) {
  fs::path const wendrake = root.parent_path();
  for (fs::path step = wendrake.parent_path(); !step.empty() && step != step.root_path(); step = step.parent_path()) {
    if (!is_plain_directory(step)) fail("install_root_reparse");
    if (step.parent_path() == step) break;
  }
  for (fs::path const& folder : {wendrake, root}) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
      DWORD const error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) fail("install_root_access");
      if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fail("install_root_create");
      }
    }
    if (!is_plain_directory(folder)) fail("install_root_reparse");
  }
}

void write_marker(fs::path const& target) {
  if (!write_durably(target / kInstallMarker, kInstallMarkerText)) fail("marker_write");
}

// Removes a version folder that a run of this installer made; the ownership marker goes last, so that
// a folder that cannot be removed whole (a file held by a scanner) is still known as ours next time.
// A file that an application holds (the shell loads a library once it is registered) is set aside for
// the restart; a link is removed itself, never entered.
bool remove_version_folder(fs::path const& dir) noexcept {
  try {
    std::wstring const version = dir.filename().native();
    fs::path const marker = dir / kInstallMarker;
    std::vector<common::TreeEntry> const entries = common::walk_tree(dir.native());
    bool removed = true;
    for (common::TreeEntry const& entry : entries) {
      if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || same_path(entry.path, marker)) continue;
      removed = remove_or_set_aside(entry.path, version) && removed;
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) removed = common::remove_entry(entry->path) && removed;
    }
    return removed && common::remove_entry(marker.native()) && common::remove_entry(dir.native());
  } catch (...) {
    return false;
  }
}

std::string utf8(fs::path const& path) {
  std::optional<std::string> text = common::wide_to_utf8(path.native());
  if (!text) fail("previous_install_write");
  return *text;
}

void write_upgrade_record(fs::path const& target, PreviousInstall const& previous, Snapshots const& before) {
  Snapshot const* files[] = {&before.startup,  &before.shortcuts.current, &before.shortcuts.legacy,
                             &before.brand[0], &before.brand[1],          &before.brand[2]};
  for (size_t i = 0; i < kSnapshotFiles.size(); ++i) write_snapshot(target / kSnapshotFiles[i], *files[i]);
  std::string version;
  for (wchar_t unit : previous.version) version.push_back(static_cast<char>(unit & 0xff));
  std::string const record = std::string(kUpgradeRecordTag) + "\n" + version + "\n" + utf8(previous.location) + "\n" +
                             utf8(previous.com_dll) + "\n";
  if (!write_durably(target / kUpgradePending, record)) fail("previous_install_write");
}

// Only a DllRegisterServer that is about to run counts as reached.
void register_text_service(fs::path const& library, Progress& progress) {
  if (!register_dll(library, false, &progress.registration)) fail("tsf_registration");
}

void write_autostart(fs::path const& target) {
  common::RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_64KEY,
                      nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    fail("startup_registry");
  }
  registry_string(key.get(), kAutostartValue, L"\"" + (target / kCompanionExe).native() + L"\" --background");
}

// Saved under a temporary name and moved over the shortcut only when nobody changed it since the
// snapshot; never written in place.
void write_shortcut(fs::path const& target, Snapshot const& before) {
  common::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    fail("shortcut_create");
  }
  fs::path const companion = target / kCompanionExe;
  common::ComPtr<IPersistFile> file;
  if (FAILED(link->SetPath(companion.c_str())) || FAILED(link->SetWorkingDirectory(target.c_str())) ||
      FAILED(link->SetDescription(kShortcutDescription)) || FAILED(link->SetIconLocation(companion.c_str(), 0)) ||
      FAILED(link.query(file))) {
    fail("shortcut_save");
  }
  fs::path const path = shortcut_path(false);
  fs::path const temporary = path.native() + L".install-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  {
    common::FileHandle created(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!created) fail("shortcut_save");
  }
  bool saved = false;
  try {
    saved = SUCCEEDED(file->Save(temporary.c_str(), TRUE)) && same_snapshot(shortcut_snapshot(false), before) &&
            MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  } catch (...) {
    saved = false;
  }
  DeleteFileW(temporary.c_str());
  if (!saved) fail("shortcut_save");
}

void remove_legacy_shortcut(fs::path const& previous_location, Snapshot const& before) {
  bool removed = false;
  try {
    removed = same_snapshot(shortcut_snapshot(true), before) &&
              owned_shortcut(shortcut_path(true), previous_location) && remove_owned_shortcut(true, previous_location);
  } catch (...) {
    removed = false;
  }
  if (!removed) fail("legacy_shortcut_remove");
}

// Puts back what stage two began, then passes the caught error on or replaces it.
[[noreturn]] void roll_back(fs::path const& target, PreviousInstall const& previous, Snapshots const& before,
                            Progress const& progress) {
  bool restored = quit_companion(previous.location, target, true);
  if (restored && progress.registration) {
    restored = previous.found ? register_dll(previous.com_dll, false) : register_dll(target / L"WendrakeIme.dll", true);
  }
  if (progress.entry) {
    if (previous.found) {
      try {
        record_uninstall(previous.location, previous.version);
        restored = restore_brand(before.brand) && restored;
      } catch (...) {
        restored = false;
      }
    } else {
      restored = delete_registry(HKEY_LOCAL_MACHINE, kUninstallKey) && restored;
    }
  }
  if (progress.autostart) restored = restore_startup(before.startup) && restored;
  if (progress.shortcut) restored = restore_shortcuts(before.shortcuts, target) && restored;

  if (previous.found) {
    if (!restored) fail("upgrade_rollback");
    if (!cleanup_inactive_upgrade(target, previous)) fail("upgrade_cleanup");
    throw;
  }
  if (!restored) {
    try {
      record_uninstall(target, kVersionW);
    } catch (...) {
    }
    fail("rollback_registration");
  }
  if (!remove_version_folder(target)) fail("install_cleanup");
  throw;
}

// A folder whose only entry is the ownership marker, cut short (empty, or part of its text) by a crash
// or a power cut right after it was created: nothing else made it.
bool marker_cut_short(fs::path const& dir) noexcept {
  try {
    if (!is_plain_directory(dir) || !is_plain_file(dir / kInstallMarker)) return false;
    std::vector<common::TreeEntry> const entries = common::walk_tree(dir.native());
    if (entries.size() != 1) return false;
    std::error_code error;
    uintmax_t const size = fs::file_size(dir / kInstallMarker, error);
    if (error || size >= std::size(kInstallMarkerText) - 1) return false;
    std::string text(static_cast<size_t>(size), '\0');
    common::FileHandle file(CreateFileW((dir / kInstallMarker).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD read = 0;
    if (!file || (size && (!ReadFile(file.get(), text.data(), static_cast<DWORD>(size), &read, nullptr) || read != size))) {
      return false;
    }
    return std::string_view(kInstallMarkerText).substr(0, text.size()) == text;
  } catch (...) {
    return false;
  }
}

bool has_record(fs::path const& dir) {
  return is_plain_file(dir / kUpgradePending) || is_plain_file(dir / kUpgradeRecovered) ||
         is_plain_file(dir / kUpgradeCleanupReady);
}

// The first of the records that reads, nullopt when none does.
std::optional<PreviousInstall> readable_record(fs::path const& dir, fs::path const& root,
                                               std::initializer_list<wchar_t const*> names) {
  for (wchar_t const* name : names) {
    if (!is_plain_file(dir / name)) continue;
    try {
      return read_previous(dir, root, name);
    } catch (std::runtime_error const&) {
    }
  }
  return std::nullopt;
}

// Upgrades that a crash or a power cut ended before their commit, in this version's folder or in the
// registered one: the version before is put back and the new folder deleted, as "--recover-previous"
// and "--cleanup-failed-upgrade" would, before anything else happens. A result when the run stops
// here; nullopt to go on. What cannot be settled is left to the checks that follow, whose refusal
// names the command that finishes it.
std::optional<int> settle_unfinished_upgrades(fs::path const& root, fs::path const& target, bool quiet) {
  std::vector<fs::path> folders = {target};
  fs::path const registered = registered_location();
  if (!registered.empty() && !same_path(registered, target)) folders.push_back(registered);
  for (fs::path const& dir : folders) {
    if (!same_path(dir.parent_path(), root) || !owns_directory(dir)) continue;
    if (is_plain_file(dir / kUpgradeCleanupReady) || is_plain_file(dir / kUpgradeRecovered)) {
      // Put back already; only the folder is left.
      PreviousInstall const now = previous_install(root);
      std::optional<PreviousInstall> const record = readable_record(dir, root, {kUpgradeCleanupReady, kUpgradeRecovered});
      if (now.found && !same_path(now.location, dir) && record && same_path(record->location, now.location) &&
          record->version == now.version && same_path(record->com_dll, now.com_dll)) {
        cleanup_inactive_upgrade(dir, now);
      }
      continue;
    }
    std::optional<PreviousInstall> const record = readable_record(dir, root, {kUpgradePending});
    if (!record) continue;
    // As the recovery: registered is the installation before the upgrade or the new one, nothing else.
    fs::path const location = registered_location();
    fs::path const library = current_com_dll();
    if ((!location.empty() && !same_path(location, record->location) && !same_path(location, dir)) ||
        (!library.empty() && !owned_ime_dll(library, record->location) && !owned_ime_dll(library, dir))) {
      continue;
    }
    SavedState const saved = read_saved_state(dir);
    if (!quit_companion(record->location, dir, true)) {
      message_box(BoxKind::information, kRetryTitle, kCompanionBusyText, quiet);
      return 5;
    }
    if (!put_back_previous(dir, *record, saved) || !mark_recovered(dir)) fail("upgrade_rollback");
    if (!cleanup_inactive_upgrade(dir, *record)) fail("upgrade_cleanup");
  }
  return std::nullopt;
}

// A fresh install of this version that ended after its registration and before its uninstall entry
// was whole: the library is registered from an owned folder without any upgrade record, no entry
// names a folder, and neither the autostart value nor a shortcut starts its companion (a whole
// installation whose entry went missing is no leftover and stays registered). Both are taken back;
// the folder is then a leftover like any other.
bool undo_cut_short_install(fs::path const& target) noexcept {
  try {
    fs::path const library = current_com_dll();
    if (!owned_ime_dll(library, target) || !owns_directory(target) || has_record(target) ||
        !registered_location().empty() || !nothing_starts_from(target)) {
      return false;
    }
    return register_dll(library, true) && delete_registry(HKEY_LOCAL_MACHINE, kUninstallKey);
  } catch (...) {
    return false;
  }
}

// The uninstall of this folder left files that a program held without delete sharing where they
// were, scheduled with its markers and the folder for the restart: an installation made here now would
// lose those paths at the restart.
bool uninstall_waits_for_restart(fs::path const& target) {
  return is_plain_file(target / kUnregisteredMarker) && scheduled_within(target, scheduled_deletions());
}

// Temporary shortcut files of runs that ended while they saved the shortcut; named by this installer
// alone, they are never anyone else's.
void remove_stale_shortcut_files() {
  fs::path const shortcut = shortcut_path(false);
  WIN32_FIND_DATAW found{};
  common::FindHandle search(FindFirstFileW((shortcut.native() + L".install-*.tmp").c_str(), &found));
  if (!search) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !common::is_link(found.dwFileAttributes, found.dwReserved0)) {
      common::remove_entry((shortcut.parent_path() / found.cFileName).native());
    }
  } while (FindNextFileW(search.get(), &found));
}

}  // namespace

int install(bool quiet) {
  // The uninstaller copied into the version folder is this very file, held from the start.
  common::FileHandle const image = open_running_image();
  fs::path const payload = executable_path().parent_path() / L"Payload";
  fs::path const root = install_root();
  fs::path const target = root / kVersionW;

  if (!message_box(BoxKind::notice_confirmation, kInstallTitle, kConfirmText, quiet)) return 2;
  if (std::optional<int> const stopped = settle_unfinished_upgrades(root, target, quiet)) return *stopped;
  remove_stale_shortcut_files();
  settle_removed();
  PreviousInstall previous;
  try {
    previous = previous_install(root);
  } catch (std::runtime_error const&) {
    if (!undo_cut_short_install(target)) throw;
    previous = previous_install(root);
  }
  if (!previous.found && !current_com_dll().empty() && !undo_cut_short_install(target)) {
    fail("orphaned_com_registration");
  }
  if (previous.found && same_path(previous.location, target) && previous.version == kVersionW) {
    // This version, registered, but a run that ended after its uninstall entry left out the rest.
    bool const autostart = startup_snapshot().exists;
    Snapshot const shortcut = shortcut_snapshot(false);
    if (!autostart || !shortcut.exists) {
      record_uninstall(target, kVersionW);
      if (!autostart) write_autostart(target);
      if (!shortcut.exists) write_shortcut(target, shortcut);
      message_box(BoxKind::information, kNextTitle, kNextStepsText, quiet);
      return 0;
    }
  }
  if (previous.found && (!older_version(previous.version, kVersionW) || same_path(previous.location, target))) {
    message_box(BoxKind::information, kPlainTitle, kInstalledText, quiet);
    return 3;
  }
  if (fs::exists(fs::symlink_status(target))) {
    if (!owns_directory(target) && !marker_cut_short(target)) fail("foreign_directory");
    // Only a run of this installer can have left an owned folder that nothing refers to.
    if (has_record(target) || !nothing_points_into(target)) {
      message_box(BoxKind::information, kPlainTitle, previous.found ? kTargetAfterUpgradeText : kTargetText, quiet);
      return 3;
    }
    if (uninstall_waits_for_restart(target)) {
      message_box(BoxKind::information, kPlainTitle, kRestartText, quiet);
      return 3;
    }
    if (!remove_version_folder(target)) fail("install_cleanup");
  }
  // An uninstall that had to leave files for the restart scheduled them by path: the restart must not
  // delete or replace anything of the folder this run makes at those paths.
  if (!unschedule_within(target)) {
    message_box(BoxKind::information, kPlainTitle, kRestartText, quiet);
    return 3;
  }

  Snapshots before;
  before.startup = startup_snapshot();
  before.shortcuts.current = shortcut_snapshot(false);
  before.shortcuts.legacy = shortcut_snapshot(true);
  before.brand = brand_snapshots();
  if (before.shortcuts.current.exists &&
      (!previous.found || !owned_shortcut(shortcut_path(false), previous.location))) {
    fail("shortcut_conflict");
  }
  bool const remove_legacy =
      previous.found && before.shortcuts.legacy.exists && owned_shortcut(shortcut_path(true), previous.location);
  if (previous.found && !run(previous.location / kCompanionExe, L"--quit", kRunTimeoutMs)) {
    message_box(BoxKind::information, kRetryTitle, kCompanionBusyText, quiet);
    return 5;
  }

  // Stage one: only the install root's folders and the target folder change.
  bool created = false;
  try {
    prepare_install_root(root);
    if (!fs::create_directory(target)) fail("existing_target");
    created = true;
    write_marker(target);
    copy_payload(payload, target, own_payload_list());
    copy_installer(image.get(), target);
    if (previous.found) write_upgrade_record(target, previous, before);
  } catch (...) {
    if (created && !remove_version_folder(target)) fail("install_cleanup");
    throw;
  }

  // Stage two: the system-wide changes, each undone by the rollback once begun.
  Progress progress;
  try {
    register_text_service(target / L"WendrakeIme.dll", progress);
    progress.entry = true;
    record_uninstall(target, kVersionW);
    progress.autostart = true;
    write_autostart(target);
    progress.shortcut = true;
    write_shortcut(target, before.shortcuts.current);
    if (remove_legacy) remove_legacy_shortcut(previous.location, before.shortcuts.legacy);
    if (previous.found) {
      fs::path const record = target / kUpgradePending;
      if (!is_plain_file(record)) fail("upgrade_commit_marker");
      if (!common::remove_entry(record.native())) {
        throw fs::filesystem_error("upgrade commit", record, std::error_code(GetLastError(), std::system_category()));
      }
    }
  } catch (...) {
    roll_back(target, previous, before, progress);
  }

  message_box(BoxKind::information, kNextTitle, kNextStepsText, quiet);
  return 0;
}

}  // namespace wendrake::setup
