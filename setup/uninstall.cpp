// Uninstall of the version whose folder holds this installer copy, in two phases separated by the
// phase marker, so that a run that stopped part way is simply started again and goes on from there.
// Everything a retry needs (this installer, both markers and, until late, the uninstall entry) is
// kept to the end; the per-user data, other version folders and the install root are never touched.

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/handles.h"
#include "common/remove_tree.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "setup/operations.h"
#include "setup/registry.h"
#include "setup/snapshots.h"

namespace wendrake::setup {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr wchar_t kUninstallTitle[] = L"言屿 · 卸载";
constexpr wchar_t kPartialFolderTitle[] = L"言屿 · 目录清理未完成";
constexpr wchar_t kConfirmText[] =
    L"卸载言屿 Windows 版？\n\n请先切换到微软拼音，并关闭正在使用言屿的应用。\n"
    L"您的个人词库和收藏会保留。";
constexpr wchar_t kCompanionBusyText[] =
    L"学习程序尚未退出，可能正在结束网络请求。安装资料已保留，卸载未开始。\n\n请从言屿托盘菜单退出，稍后再卸载。";
constexpr wchar_t kEntriesLeftText[] =
    L"输入法已注销，但启动项或快捷方式尚未完整移除。安装器、阶段和卸载入口已保留。"
    L"请从言屿托盘菜单退出学习程序后再次卸载，不要手动删除任何资料。";
constexpr wchar_t kFilesLeftText[] =
    L"输入法注册和启动项已移除，但部分文件既未能删除，也未能安排重启清理。\n\n"
    L"安装器和恢复记录已保留。请关闭应用、重启后再从系统应用列表重试卸载；若仍失败，保留目录并反馈。个人资料保留。";
constexpr wchar_t kEntryBackText[] = L"卸载记录尚未能完整删除。安装器与可重试卸载入口已保留，请稍后重试卸载。";
constexpr wchar_t kEntryLostText[] =
    L"卸载记录删除失败，且系统卸载入口未能自动恢复。安装器、所有权标记和阶段仍保留；请以管理员权限运行本目录 "
    L"WendrakeSetup.exe --uninstall 重试。勿手动删除个人资料。";
constexpr wchar_t kInstallerKeptText[] =
    L"输入法已注销，但安装器无法删除或安排重启清理。系统卸载入口与阶段已恢复，请关闭应用后重试卸载。";
constexpr wchar_t kInstallerKeptEntryLostText[] =
    L"输入法已注销，但安装器无法删除或安排重启清理，系统卸载入口也未能自动恢复。安装器与阶段仍保留；"
    L"请以管理员权限运行本目录 WendrakeSetup.exe --uninstall 重试。";
constexpr wchar_t kLastStepText[] =
    L"输入法、启动项和运行程序已移除或已安排重启删除。少量安装记录或空目录未能清理，卸载记录已移除；"
    L"请重启后将残留目录情况反馈给开发者。个人资料保留。";
constexpr wchar_t kDoneText[] = L"言屿已卸载。您的个人词库和收藏已保留。";

// What the deletions have met so far: something left for the next restart, something left for good.
struct Removal {
  bool scheduled = false;
  bool failed = false;

  // Deletes `path`; a file in use is set aside for the restart (files.h), so that its folder goes at
  // once. What can be neither deleted nor renamed is handed to the system for deletion at the next
  // restart by its own path.
  void remove(fs::path const& path, std::wstring const& version) {
    bool const held = in_use(path);
    if (!held && common::remove_entry(path.native())) return;
    if (set_aside(path, version)) {
      scheduled = true;
      return;
    }
    schedule(path);
  }

  // Hands `path` to the system for deletion at the next restart, where it is.
  void schedule(fs::path const& path) {
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      scheduled = true;
    } else {
      failed = true;
    }
  }
};

// Something other than the two markers is still in the folder: a file that a program holds without
// delete sharing, waiting for the restart where it is, or a link.
bool folder_stays(fs::path const& folder, fs::path const& phase_marker) {
  for (common::TreeEntry const& entry : common::walk_tree(folder.native())) {
    if (!same_path(entry.path, phase_marker) && !same_path(entry.path, folder / kInstallMarker)) return true;
  }
  return false;
}

// Steps 2 to 4: this copy lies in an owned version folder directly in the install root, and that
// folder is the registered installation.
void check_installation(fs::path const& folder) {
  // Exactly, letter case included: an installer started from an extracted package never passes.
  if (!owns_directory(folder) || folder.parent_path().compare(install_root()) != 0) fail("not_installed_setup");
  common::RegKey entry;
  LSTATUS const status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, entry.put());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail("uninstall_registry_read");
  if (status == ERROR_SUCCESS && !same_path(read_registry_string(entry.get(), L"InstallLocation", false), folder)) {
    fail("inactive_installation");
  }
  fs::path const registered = current_com_dll();
  if (!registered.empty() && !owned_ime_dll(registered, folder)) fail("inactive_installation");
}

bool phase_marker_present(fs::path const& marker) {
  std::error_code error;
  fs::file_status const status = fs::status(marker, error);
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("uninstall phase marker", marker, error);
  }
  return fs::is_regular_file(status);
}

void write_phase_marker(fs::path const& marker) {
  if (!write_durably(marker, kUnregisteredMarkerText)) fail("uninstall_phase_write");
}

// The autostart value is gone, whichever folder it named. A Run key that refuses writing but holds no
// such value counts as done as well: what is already gone is never a reason to stop.
bool remove_autostart() {
  common::RegKey run;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, run.put());
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(run.get(), kAutostartValue);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  if (status == ERROR_FILE_NOT_FOUND) return true;
  status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, run.put());
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS) return false;
  return RegQueryValueExW(run.get(), kAutostartValue, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND;
}

// The final steps have to leave a retry: the entry is written back whenever something stays.
bool entry_written_back(fs::path const& folder, std::wstring const& version) {
  try {
    record_uninstall(folder, version);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int uninstall(bool quiet) {
  fs::path const installer = executable_path();
  fs::path const folder = installer.parent_path();
  std::wstring const version = folder.filename().native();
  check_installation(folder);
  if (!message_box(BoxKind::confirmation, kUninstallTitle, kConfirmText, quiet)) return 2;

  // Phase 1: the companion stopped and the text service unregistered, then the phase marker.
  fs::path const phase_marker = folder / kUnregisteredMarker;
  if (!phase_marker_present(phase_marker)) {
    if (!run(folder / kCompanionExe, L"--quit", kRunTimeoutMs)) {
      message_box(BoxKind::information, kRetryTitle, kCompanionBusyText, quiet);
      return 5;
    }
    if (!register_dll(folder / L"WendrakeIme.dll", true)) fail("tsf_unregistration");
    write_phase_marker(phase_marker);
  }

  // Phase 2: every step counts what is already gone as done.
  bool entries_removed = remove_autostart();
  entries_removed = remove_owned_shortcut(false, folder) && entries_removed;
  entries_removed = remove_owned_shortcut(true, folder) && entries_removed;
  if (!entries_removed) {
    message_box(BoxKind::warning, kUnfinishedTitle, kEntriesLeftText, quiet);
    return 6;
  }

  // Files that an earlier run moved aside but ended before scheduling.
  settle_removed();

  // The sweep: links are neither entered nor deleted, so nothing outside the folder is reached.
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  for (common::TreeEntry const& entry : common::walk_tree(folder.native())) {
    if (entry.link) continue;
    (entry.attributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files).emplace_back(entry.path);
  }
  Removal removal;
  for (fs::path const& file : files) {
    bool const kept = same_path(file.filename(), kInstallMarker) || same_path(file, phase_marker) ||
                      same_path(file, installer);
    if (!kept) removal.remove(file, version);
  }
  for (auto inner = folders.rbegin(); inner != folders.rend(); ++inner) removal.remove(*inner, version);
  if (removal.failed) {
    message_box(BoxKind::warning, kUnfinishedTitle, kFilesLeftText, quiet);
    return 6;
  }

  if (!delete_registry(HKEY_LOCAL_MACHINE, kUninstallKey)) {
    bool const back = entry_written_back(folder, version);
    message_box(BoxKind::warning, kUnfinishedTitle, back ? kEntryBackText : kEntryLostText, quiet);
    return 6;
  }
  // Nothing of this folder may hold it open from here on, the current folder of this process included.
  std::wstring system(MAX_PATH, L'\0');
  system.resize(GetSystemDirectoryW(system.data(), MAX_PATH));
  if (!system.empty()) SetCurrentDirectoryW(system.c_str());
  // A running program cannot be deleted: it goes aside first.
  if (set_aside(installer, version)) {
    removal.scheduled = true;
  } else {
    removal.remove(installer, version);
  }
  if (removal.failed) {
    bool const back = entry_written_back(folder, version);
    message_box(BoxKind::warning, kUnfinishedTitle, back ? kInstallerKeptText : kInstallerKeptEntryLostText, quiet);
    return 6;
  }
  // A folder that has to wait for the restart (it still holds something, or a program has it as its
  // current folder) keeps both markers until then, so that an install before the restart knows it as
  // this uninstall's and says that the restart finishes it, rather than meeting a folder it cannot
  // tell from someone else's.
  bool const stays = folder_stays(folder, phase_marker) || folder_in_use(folder);
  for (fs::path const& last : {phase_marker, folder / kInstallMarker, folder}) {
    if (stays) {
      removal.schedule(last);
    } else {
      removal.remove(last, version);
    }
  }
  if (removal.failed) {
    message_box(BoxKind::warning, kPartialFolderTitle, kLastStepText, quiet);
    return 6;
  }
  message_box(BoxKind::information, kPlainTitle, removal.scheduled ? kRestartText : kDoneText, quiet);
  return 0;
}

}  // namespace wendrake::setup
