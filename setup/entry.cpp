#include "setup/entry.h"

#include <shellapi.h>

#include <stdexcept>
#include <string_view>

#include "common/handles.h"

namespace wendrake::setup::detail {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitNotX64 = 4;

constexpr wchar_t kProcessorText[] =
    L"此安装包适用于 Intel／AMD 64 位 Windows 10／11。ARM Windows 和 32 位系统尚未支持，安装没有开始。";

constexpr wchar_t kUpgradeRollbackText[] =
    L"升级未完成，旧版恢复也未全部成功。新旧文件及恢复资料均已保留。请先退出言屿学习，再以管理员权限运行新版本安装目录中的 "
    L"WendrakeSetup.exe --recover-previous。请不要从旧版本目录卸载言屿，也不要手动删除输入法 DLL 或个人资料。";
constexpr wchar_t kUpgradeCleanupText[] =
    L"旧版注册和入口已恢复，新版本目录尚未完整清理。请保存并关闭使用言屿的输入应用，从完整解压包中的外层安装器运行 "
    L"WendrakeSetup.exe --cleanup-failed-upgrade。清理成功后可重试升级，不要卸载旧版或覆盖锁定文件。";
constexpr wchar_t kInactiveCleanupText[] =
    L"尚不能确认旧版及入口完整恢复，或此目录不属于本次失败升级。没有继续清理。请保留文件并先完成 "
    L"--recover-previous，再核对当前安装状态。";
constexpr wchar_t kInactiveInstallationText[] =
    L"此目录不是当前安装版本，不能从这里注销或回退另一版本。操作没有继续。请使用系统应用列表中的当前言屿入口，"
    L"或联系开发者核对恢复状态。";
constexpr wchar_t kSetupBusyText[] = L"另一个言屿安装、卸载或恢复正在进行。本次未开始，请等待其结束后重试。";
constexpr wchar_t kShortcutConflictText[] =
    L"开始菜单中已有“言屿”快捷方式，但它不属于当前已安装的言屿版本。为避免覆盖其它入口，安装尚未开始。"
    L"请先检查这个快捷方式的目标后再重试；个人资料不会被删除。";
constexpr wchar_t kRollbackRegistrationText[] =
    L"安装失败，Windows 输入法注册的回滚也未完成。安装文件和恢复入口已保留，请从系统应用列表重试卸载，"
    L"或运行安装目录中的 WendrakeSetup.exe --uninstall。请不要手动删除输入法 DLL 或个人资料，并将此提示反馈给开发者。";
constexpr wchar_t kDefaultText[] =
    L"操作未完成。请确认完整解压安装包、具有管理员权限，并关闭正在使用言屿的应用。\n\n"
    L"请不要手动清空个人资料文件夹。可将“安装或卸载失败”的情况反馈给开发者。";

struct ErrorEntry {
  std::string_view code;
  wchar_t const* text;
};
constexpr ErrorEntry kErrorTable[] = {
    {"upgrade_rollback", kUpgradeRollbackText},
    {"upgrade_cleanup", kUpgradeCleanupText},
    {"cleanup_external_required", kUpgradeCleanupText},
    {"inactive_cleanup", kInactiveCleanupText},
    {"inactive_installation", kInactiveInstallationText},
    {"inactive_recovery", kInactiveInstallationText},
    {"setup_busy", kSetupBusyText},
    {"shortcut_conflict", kShortcutConflictText},
    {"rollback_registration", kRollbackRegistrationText},
};

// Holds the setup mutex for the whole dispatch. Never waits: another installer means "setup_busy";
// an abandoned mutex (an installer that died holding it) counts as acquired.
class SetupLock {
 public:
  SetupLock() : mutex_(CreateMutexW(nullptr, FALSE, kSetupMutex)) {
    if (!mutex_) throw std::runtime_error("setup_lock");
    DWORD const wait = WaitForSingleObject(mutex_.get(), 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) throw std::runtime_error("setup_busy");
    owned_ = true;
  }
  SetupLock(SetupLock const&) = delete;
  SetupLock& operator=(SetupLock const&) = delete;
  ~SetupLock() {
    if (owned_) ReleaseMutex(mutex_.get());
  }

 private:
  common::MutexHandle mutex_;
  bool owned_ = false;
};

int dispatch(Switches const& switches, Operations const& operations) {
  if (switches.uninstall + switches.recover + switches.cleanup > 1) throw std::runtime_error("invalid_operation");
  SetupLock lock;
  if (switches.cleanup) return operations.cleanup_failed_upgrade(switches.quiet);
  if (switches.recover) return operations.recover_previous(switches.quiet);
  if (!switches.uninstall) return operations.install(switches.quiet);
  return operations.uninstall(switches.quiet);
}

}  // namespace

Switches parse_switches(wchar_t const* command_line) {
  Switches switches;
  int count = 0;
  common::LocalPointer<wchar_t**> arguments(CommandLineToArgvW(command_line, &count));
  if (!arguments || count < 2) return switches;
  for (int i = 1; i < count; ++i) {
    std::wstring_view const argument = arguments.get()[i];
    if (argument == L"--uninstall") switches.uninstall = true;
    if (argument == L"--recover-previous") switches.recover = true;
    if (argument == L"--cleanup-failed-upgrade") switches.cleanup = true;
    if (argument == L"--quiet") switches.quiet = true;
  }
  return switches;
}

bool message_box(BoxKind kind, wchar_t const* title, std::wstring const& text, bool quiet) {
  bool const confirmation = kind == BoxKind::confirmation || kind == BoxKind::notice_confirmation;
  if (quiet) return confirmation;
  int const answer = MessageBoxW(nullptr, text.c_str(), title, static_cast<UINT>(kind));
  return confirmation && answer == IDOK;
}

std::wstring error_message(std::string const& code) {
  for (ErrorEntry const& entry : kErrorTable) {
    if (entry.code == code) return entry.text;
  }
  return kDefaultText;
}

bool native_machine_is_x64(NativeMachineQuery query) noexcept {
  USHORT process_machine = 0;
  USHORT native_machine = 0;
  if (query && query(GetCurrentProcess(), &process_machine, &native_machine)) {
    return native_machine == IMAGE_FILE_MACHINE_AMD64;
  }
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  return system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

NativeMachineQuery native_machine_query() noexcept {
  HMODULE const kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  return reinterpret_cast<NativeMachineQuery>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")));
}

int setup_main(wchar_t const* command_line, Operations const& operations) {
  if (!native_machine_is_x64(native_machine_query())) {
    // Shown even under "--quiet": the command line has not been read yet.
    MessageBoxW(nullptr, kProcessorText, kPlainTitle, static_cast<UINT>(BoxKind::information));
    return kExitNotX64;
  }
  HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Switches const switches = parse_switches(command_line);
  int exit_code = kExitFailed;
  std::wstring failure;
  bool failed = false;
  try {
    exit_code = dispatch(switches, operations);
  } catch (std::exception const& error) {
    // The operation's objects and the setup mutex are gone by now, so another installer may start
    // while the box is open.
    failed = true;
    try {
      failure = error_message(error.what());
    } catch (...) {
      failure = kDefaultText;
    }
  }
  if (failed) {
    message_box(BoxKind::error, kErrorTitle, failure, switches.quiet);
    exit_code = kExitFailed;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return exit_code;
}

}  // namespace wendrake::setup::detail
