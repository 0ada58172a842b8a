// Finishing a failed upgrade by hand: "--recover-previous" puts the previous version back from the
// snapshots its upgrade saved, and "--cleanup-failed-upgrade" deletes the failed new folder once the
// previous version is verifiably the registered one again.

#include <windows.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "build_config.h"
#include "common/handles.h"
#include "common/remove_tree.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "setup/operations.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "setup/upgrade_cleanup.h"

namespace wendrake::setup {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr wchar_t kRecoverTitle[] = L"言屿 · 恢复旧版";
constexpr wchar_t kRecoveredTitle[] = L"言屿 · 恢复完成";
constexpr wchar_t kCleanupTitle[] = L"言屿 · 清理失败升级";
constexpr wchar_t kCleanedTitle[] = L"言屿 · 可以重试升级";
constexpr wchar_t kRecoverConfirmText[] =
    L"恢复本次升级前的言屿版本？\n\n请先切换到微软拼音并退出言屿学习。恢复会使用之前实际注册的 DLL "
    L"和保存的启动项／快捷方式。两版目录和个人资料均保留。";
constexpr wchar_t kRecoverBusyText[] =
    L"当前旧版或新版学习程序尚未安全退出，恢复没有开始。请从言屿托盘退出后重试，文件与恢复资料已保留。";
constexpr wchar_t kRecoveredText[] =
    L"旧版输入法注册、卸载记录、启动项和快捷方式已恢复。请重新打开需要输入的应用，并从原言屿入口启动学习程序。"
    L"两版目录和个人资料均已保留。\n\n重试升级前，请关闭使用言屿的应用，从完整解压包中的安装器运行 "
    L"--cleanup-failed-upgrade 清理失败的新目录；不要卸载旧版。";
constexpr wchar_t kCleanupConfirmText[] =
    L"清理已恢复旧版后的失败升级目录？\n\n只清理未启用的新版本目录。旧版本和您的个人词库、收藏都会保留。"
    L"请关闭正在使用言屿的输入应用。";
constexpr wchar_t kCleanupPartialText[] =
    L"旧版仍保留，但新目录尚未完整清理。可能仍有应用加载新版文件，或入口尚未完全恢复。\n\n"
    L"请保存并关闭输入应用后重试此清理命令；若旧版入口未恢复，先运行新目录中的 --recover-previous。"
    L"正在使用的文件会移到一旁并于重启后删除，不会覆盖锁定文件。";
constexpr wchar_t kCleanedText[] = L"失败的新版本目录已清理，旧版与个人资料保留。现在可重新运行解压包中的安装器升级。";

}  // namespace

int recover_previous(bool quiet) {
  fs::path const root = install_root();
  fs::path const folder = executable_path().parent_path();
  if (!owned_version_directory(folder, root, kVersionW)) fail("not_installed_setup");
  bool const pending = is_plain_file(folder / kUpgradePending);
  PreviousInstall const record = read_previous(folder, root, pending ? kUpgradePending : kUpgradeRecovered);
  SavedState const saved = read_saved_state(folder);

  // Kept open to the end, as the entry it looked at.
  common::RegKey entry;
  LSTATUS const status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, entry.put());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail("uninstall_registry_read");
  if (status == ERROR_SUCCESS) {
    fs::path const location = read_registry_string(entry.get(), L"InstallLocation", true);
    if (!location.empty() && !same_path(location, record.location) && !same_path(location, folder)) {
      fail("inactive_recovery");
    }
  }
  fs::path const registered = current_com_dll();
  if (!registered.empty() && !owned_ime_dll(registered, record.location) && !owned_ime_dll(registered, folder)) {
    fail("inactive_recovery");
  }

  if (!message_box(BoxKind::confirmation, kRecoverTitle, kRecoverConfirmText, quiet)) return 2;
  if (!quit_companion(record.location, folder, true)) {
    message_box(BoxKind::information, kRetryTitle, kRecoverBusyText, quiet);
    return 5;
  }

  // Every part is attempted; the record stays as it was unless all of them succeeded.
  if (!put_back_previous(folder, record, saved)) fail("upgrade_rollback");
  if (pending && !mark_recovered(folder)) fail("upgrade_rollback");
  message_box(BoxKind::information, kRecoveredTitle, kRecoveredText, quiet);
  return 0;
}

int cleanup_failed_upgrade(bool quiet) {
  fs::path const root = install_root();
  fs::path const target = root / kVersionW;
  if (same_path(executable_path().parent_path(), target)) fail("cleanup_external_required");
  // Whatever the folder's state, files an earlier run moved aside get their deletion.
  settle_removed();
  std::error_code error;
  fs::file_status const status = fs::status(target, error);
  if (status.type() == fs::file_type::not_found) return 0;
  // A folder whose state cannot be read is no folder that is known to be gone.
  if (error) throw fs::filesystem_error("cleanup target", target, error);

  PreviousInstall const registered = previous_install(root);
  if (!registered.found || same_path(registered.location, target) || !older_version(registered.version, kVersionW)) {
    fail("inactive_cleanup");
  }

  // A folder that holds nothing but perhaps its marker goes without a question.
  if (is_plain_directory(target)) {
    fs::directory_iterator const first(target);
    auto const entries = std::distance(first, fs::directory_iterator());
    if (entries == 0 || (entries == 1 && owns_directory(target))) {
      bool const marker_removed = common::remove_entry((target / kInstallMarker).native());
      return marker_removed && common::remove_entry(target.native()) ? 0 : 6;
    }
  }

  if (!owned_version_directory(target, root, kVersionW)) fail("inactive_cleanup");
  // A clean-up already begun is preferred, then a recovered record, then the pending one. A record
  // that a power cut left unreadable is passed over: the record is on the disk before the upgrade
  // changes anything outside its folder, so without a readable one nothing was changed.
  std::optional<PreviousInstall> record;
  for (wchar_t const* name : {kUpgradeCleanupReady, kUpgradeRecovered, kUpgradePending}) {
    if (record || !is_plain_file(target / name)) continue;
    try {
      record = read_previous(target, root, name);
    } catch (std::runtime_error const&) {
    }
  }
  CleanupStart start = CleanupStart::recorded;
  if (record) {
    if (!same_path(record->location, registered.location) || record->version != registered.version ||
        !same_path(record->com_dll, registered.com_dll)) {
      fail("inactive_cleanup");
    }
  } else {
    // An upgrade that ended before its record was whole on the disk (a crash while the payload was copied).
    if (!nothing_points_into(target)) fail("inactive_cleanup");
    start = CleanupStart::unrecorded;
  }

  if (!message_box(BoxKind::confirmation, kCleanupTitle, kCleanupConfirmText, quiet)) return 2;
  if (!cleanup_inactive_upgrade(target, registered, start)) {
    message_box(BoxKind::information, kUnfinishedTitle, kCleanupPartialText, quiet);
    return 6;
  }
  message_box(BoxKind::information, kCleanedTitle, kCleanedText, quiet);
  return 0;
}

}  // namespace wendrake::setup
