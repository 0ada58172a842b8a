// Install and upgrade as one transaction: everything outside the new version folder is captured
// first, every failure undoes exactly what was begun, and an upgrade commits by deleting its record.

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "build_config.h"
#include "common/com_ptr.h"
#include "common/handles.h"
#include "common/remove_tree.h"
#include "common/text.h"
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
constexpr std::array<wchar_t const*, 5> kRequiredPayload = {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll",
                                                           L"libsodium.dll", L"Resources\\cedict.tsv"};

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
  std::ofstream out(target / kInstallMarker, std::ios::binary | std::ios::trunc);
  out << kInstallMarkerText;
  out.flush();
  if (!out) fail("marker_write");
}

// Copies the payload tree with our own walk: a link anywhere stops the copy before anything is
// copied through it.
void copy_payload(fs::path const& payload, fs::path const& target) {
  if (!is_plain_directory(payload)) fail("incomplete_payload");
  for (wchar_t const* name : kRequiredPayload) {
    if (!is_plain_file(payload / name)) fail("incomplete_payload");
  }
  size_t const prefix = payload.native().size() + 1;
  for (common::TreeEntry const& entry : common::walk_tree(payload.native())) {
    if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("payload_symlink");
    fs::path const destination = target / entry.path.substr(prefix);
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      fs::create_directories(destination);
    } else {
      fs::copy_file(entry.path, destination, fs::copy_options::overwrite_existing);
    }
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
  std::ofstream out(target / kUpgradePending, std::ios::binary | std::ios::trunc);
  out << record;
  out.flush();
  if (!out) fail("previous_install_write");
}

// Load and export lookup first: only a DllRegisterServer that is about to run counts as reached.
void register_text_service(fs::path const& library, Progress& progress) {
  common::ModuleHandle module(
      LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  if (!module) fail("tsf_registration");
  using EntryPoint = HRESULT(STDAPICALLTYPE*)();
  auto const entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(module.get(), "DllRegisterServer")));
  if (!entry) fail("tsf_registration");
  progress.registration = true;
  if (FAILED(entry())) fail("tsf_registration");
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
  if (!common::remove_tree(target.native())) fail("install_cleanup");
  throw;
}

}  // namespace

int install(bool quiet) {
  fs::path const payload = executable_path().parent_path() / L"Payload";
  fs::path const root = install_root();
  fs::path const target = root / kVersionW;

  if (!message_box(BoxKind::notice_confirmation, kInstallTitle, kConfirmText, quiet)) return 2;
  PreviousInstall const previous = previous_install(root);
  if (!previous.found && !current_com_dll().empty()) fail("orphaned_com_registration");
  if (previous.found && (!older_version(previous.version, kVersionW) || same_path(previous.location, target))) {
    message_box(BoxKind::information, kPlainTitle, kInstalledText, quiet);
    return 3;
  }
  if (fs::exists(fs::symlink_status(target))) {
    if (!owns_directory(target)) fail("foreign_directory");
    message_box(BoxKind::information, kPlainTitle, previous.found ? kTargetAfterUpgradeText : kTargetText, quiet);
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
    copy_payload(payload, target);
    fs::copy_file(executable_path(), target / kSetupExe, fs::copy_options::overwrite_existing);
    if (previous.found) write_upgrade_record(target, previous, before);
  } catch (...) {
    if (created && !common::remove_tree(target.native())) fail("install_cleanup");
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
      fs::remove(record);
    }
  } catch (...) {
    roll_back(target, previous, before, progress);
  }

  message_box(BoxKind::information, kNextTitle, kNextStepsText, quiet);
  return 0;
}

}  // namespace wendrake::setup
