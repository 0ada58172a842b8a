// The installer's entry: command line and dispatch, the error boundary and its boxes, the setup mutex,
// and the shipped program's manifest and version resource.

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;

struct Call {
  std::string operation;
  bool quiet;
};

struct Recorder {
  std::vector<Call> calls;
  int result = 0;
  detail::Operations operations() {
    auto const op = [this](std::string name) {
      return [this, name](bool quiet) {
        calls.push_back({name, quiet});
        return result;
      };
    };
    return {op("install"), op("uninstall"), op("recover_previous"), op("cleanup_failed_upgrade")};
  }
};

struct CommandLineCase {
  wchar_t const* command_line;
  char const* operation;  // nullptr: no operation runs
  bool quiet;
  int exit_code;
};

// Quiet or box-free lines only: they run in the test process.
CommandLineCase const kCommandLines[] = {
    {L"WendrakeSetup.exe", "install", false, 0},
    {L"\"C:\\a b\\WendrakeSetup.exe\"", "install", false, 0},
    {L"WendrakeSetup.exe --quiet", "install", true, 0},
    {L"WendrakeSetup.exe --uninstall --uninstall --quiet", "uninstall", true, 0},
    {L"WendrakeSetup.exe --quiet --uninstall", "uninstall", true, 0},
    {L"WendrakeSetup.exe --UNINSTALL", "install", false, 0},
    {L"WendrakeSetup.exe /uninstall", "install", false, 0},
    {L"WendrakeSetup.exe --uninstall=yes --quiet", "install", true, 0},
    {L"WendrakeSetup.exe --recover-previous", "recover_previous", false, 0},
    {L"WendrakeSetup.exe --cleanup-failed-upgrade --cleanup-failed-upgrade", "cleanup_failed_upgrade", false, 0},
    {L"WendrakeSetup.exe --uninstall --recover-previous --quiet", nullptr, true, 1},
    {L"WendrakeSetup.exe --recover-previous --cleanup-failed-upgrade --quiet", nullptr, true, 1},
    {L"WendrakeSetup.exe --uninstall --cleanup-failed-upgrade --quiet", nullptr, true, 1},
    {L"WendrakeSetup.exe --cleanup-failed-upgrade --recover-previous --uninstall --quiet", nullptr, true, 1},
};

TEST(SetupEntry, CommandLineSelectsOneOperation) {
  for (CommandLineCase const& row : kCommandLines) {
    SCOPED_TRACE(::testing::Message() << common::wide_to_utf8(row.command_line).value_or("?"));
    Recorder recorder;
    EXPECT_EQ(detail::setup_main(row.command_line, recorder.operations()), row.exit_code);
    if (!row.operation) {
      EXPECT_TRUE(recorder.calls.empty());
      continue;
    }
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].operation, row.operation);
    EXPECT_EQ(recorder.calls[0].quiet, row.quiet);
  }
}

TEST(SetupEntry, OperationResultIsTheExitCode) {
  Recorder recorder;
  recorder.result = 6;
  EXPECT_EQ(detail::setup_main(L"x --uninstall", recorder.operations()), 6);
}

TEST(SetupEntry, QuietFailureShowsNoBoxAndExitsOne) {
  detail::Operation const failing = [](bool) -> int { throw std::runtime_error("setup_busy"); };
  detail::Operation const unused = [](bool) { return 0; };
  EXPECT_EQ(detail::setup_main(L"x --quiet", {failing, unused, unused, unused}), 1);
  detail::Operation const out_of_memory = [](bool) -> int { throw std::bad_alloc(); };
  EXPECT_EQ(detail::setup_main(L"x --quiet", {out_of_memory, unused, unused, unused}), 1);
}

// A mutex is re-entrant for the thread that owns it, so only another thread can tell whether a run let
// go of it; the test's own handle keeps the mutex alive between the runs' handles.
TEST(SetupEntry, TheMutexIsFreeAgainAfterEveryRun) {
  common::MutexHandle mutex(CreateMutexW(nullptr, FALSE, detail::kSetupMutex));
  ASSERT_TRUE(mutex);
  auto const wait_elsewhere = [&] {
    DWORD result = WAIT_FAILED;
    std::thread([&] {
      result = WaitForSingleObject(mutex.get(), 0);
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex.get());
    }).join();
    return result;
  };
  ASSERT_EQ(wait_elsewhere(), static_cast<DWORD>(WAIT_OBJECT_0));
  Recorder recorder;
  detail::Operation const failing = [](bool) -> int { throw std::runtime_error("x"); };
  detail::setup_main(L"x --quiet", {failing, failing, failing, failing});
  EXPECT_EQ(wait_elsewhere(), static_cast<DWORD>(WAIT_OBJECT_0));
  detail::setup_main(L"x --quiet", recorder.operations());
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(wait_elsewhere(), static_cast<DWORD>(WAIT_OBJECT_0));
}

// The processor check asks IsWow64Process2 for the machine itself: an x64 program emulated on ARM64
// is told ARM64 there, while GetNativeSystemInfo would say x64.
constexpr USHORT kArm64Machine = 0xAA64;
USHORT g_native_machine = 0;
BOOL WINAPI FakeMachineQuery(HANDLE, USHORT* process_machine, USHORT* native_machine) {
  *process_machine = IMAGE_FILE_MACHINE_UNKNOWN;
  *native_machine = g_native_machine;
  return g_native_machine != 0;
}

TEST(SetupEntry, ProcessorCheckSeesTheNativeMachine) {
  g_native_machine = kArm64Machine;
  EXPECT_FALSE(detail::native_machine_is_x64(&FakeMachineQuery));
  g_native_machine = IMAGE_FILE_MACHINE_AMD64;
  EXPECT_TRUE(detail::native_machine_is_x64(&FakeMachineQuery));
  // A failing call and a system without the function: GetNativeSystemInfo, x64 here.
  g_native_machine = 0;
  EXPECT_TRUE(detail::native_machine_is_x64(&FakeMachineQuery));
  EXPECT_TRUE(detail::native_machine_is_x64(nullptr));
  // Windows 10 1709 and later (and Wine) have it, and it reports this machine.
  ASSERT_NE(detail::native_machine_query(), nullptr);
  EXPECT_TRUE(detail::native_machine_is_x64(detail::native_machine_query()));
}

// The error boundary's texts, written out here as the user is to read them.
std::wstring const kDefaultStart = L"操作未完成。请确认完整解压安装包、具有管理员权限，并关闭正在使用言屿的应用。\n\n";
std::wstring const kDefaultEnd = L"可将“安装或卸载失败”的情况反馈给开发者。";
std::wstring const kUpgradeRollback =
    L"升级未完成，旧版恢复也未全部成功。新旧文件及恢复资料均已保留。请先退出言屿学习，再以管理员权限运行新版本安装目录中的 "
    L"WendrakeSetup.exe --recover-previous。";
std::wstring const kUpgradeCleanup =
    L"旧版注册和入口已恢复，新版本目录尚未完整清理。请保存并关闭使用言屿的输入应用，从完整解压包中的外层安装器运行 "
    L"WendrakeSetup.exe --cleanup-failed-upgrade。清理成功后可重试升级，不要卸载旧版或覆盖锁定文件。";
std::wstring const kInactiveCleanup =
    L"尚不能确认旧版及入口完整恢复，或此目录不属于本次失败升级。没有继续清理。请保留文件并先完成 "
    L"--recover-previous，再核对当前安装状态。";
std::wstring const kInactiveInstallation =
    L"此目录不是当前安装版本，不能从这里注销或回退另一版本。操作没有继续。请使用系统应用列表中的当前言屿入口，"
    L"或联系开发者核对恢复状态。";
std::wstring const kSetupBusy = L"另一个言屿安装、卸载或恢复正在进行。本次未开始，请等待其结束后重试。";
std::wstring const kShortcutConflict =
    L"开始菜单中已有“言屿”快捷方式，但它不属于当前已安装的言屿版本。为避免覆盖其它入口，安装尚未开始。"
    L"请先检查这个快捷方式的目标后再重试；个人资料不会被删除。";
std::wstring const kRollbackRegistration =
    L"安装失败，Windows 输入法注册的回滚也未完成。安装文件和恢复入口已保留，请从系统应用列表重试卸载，"
    L"或运行安装目录中的 WendrakeSetup.exe --uninstall。";

bool StartsWith(std::wstring const& text, std::wstring const& start) { return text.rfind(start, 0) == 0; }
bool EndsWith(std::wstring const& text, std::wstring const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
bool IsDefaultMessage(std::wstring const& text) {
  return StartsWith(text, kDefaultStart) && EndsWith(text, kDefaultEnd) &&
         text.size() > kDefaultStart.size() + kDefaultEnd.size();
}

std::wstring Probe() { return InstallerBin() + L"\\setup_probe.exe"; }

// Each failure code gives exit 1 and one error box with its message.
TEST(SetupEntry, ErrorBoundaryShowsTheMessageOfEachCode) {
  struct Row {
    wchar_t const* code;
    std::wstring const* text;  // nullptr: the default message
    bool exact;                // false: the text is followed by a sentence of our own
  };
  Row const rows[] = {
      {L"upgrade_rollback", &kUpgradeRollback, false},
      {L"upgrade_cleanup", &kUpgradeCleanup, true},
      {L"cleanup_external_required", &kUpgradeCleanup, true},
      {L"inactive_cleanup", &kInactiveCleanup, true},
      {L"inactive_installation", &kInactiveInstallation, true},
      {L"inactive_recovery", &kInactiveInstallation, true},
      {L"setup_busy", &kSetupBusy, true},
      {L"shortcut_conflict", &kShortcutConflict, true},
      {L"rollback_registration", &kRollbackRegistration, false},
      {L"invalid_previous_com", nullptr, false},
      {L"Setup_Busy", nullptr, false},
      {L"filesystem_error", nullptr, false},
      {L"bad_alloc", nullptr, false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(::testing::Message() << common::wide_to_utf8(row.code).value_or("?"));
    ScopedVariable failure(L"WENDRAKE_PROBE_THROW", row.code);
    BoxRun const run = DriveBoxes(Probe(), L"", nullptr);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_EQ(run.boxes.size(), 1u);
    Box const& box = run.boxes[0];
    EXPECT_EQ(box.title, L"言屿 · 操作失败");
    EXPECT_EQ(box.icon, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(box.buttons.size(), 1u);
    if (!row.text) {
      EXPECT_TRUE(IsDefaultMessage(box.text)) << common::wide_to_utf8(box.text).value_or("?");
    } else if (row.exact) {
      EXPECT_EQ(box.text, *row.text);
    } else {
      EXPECT_TRUE(StartsWith(box.text, *row.text) && box.text.size() > row.text->size())
          << common::wide_to_utf8(box.text).value_or("?");
    }

    BoxRun const quiet = DriveBoxes(Probe(), L"--quiet", nullptr);
    EXPECT_EQ(quiet.exit_code, 1u);
    EXPECT_TRUE(quiet.boxes.empty());
  }
}

TEST(SetupEntry, ContradictorySwitchesShowTheDefaultMessage) {
  BoxRun const run = DriveBoxes(Probe(), L"--uninstall --recover-previous", nullptr);
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_TRUE(IsDefaultMessage(run.boxes[0].text));
}

TEST(SetupEntry, ConfirmationBoxAndItsAnswers) {
  ScopedVariable confirm(L"WENDRAKE_PROBE_CONFIRM", L"1");
  BoxRun const cancelled = DriveBoxes(Probe(), L"--uninstall", [](Box const&, DWORD) { return IDCANCEL; });
  EXPECT_EQ(cancelled.exit_code, 2u);
  ASSERT_EQ(cancelled.boxes.size(), 1u);
  EXPECT_EQ(cancelled.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
  EXPECT_EQ(cancelled.boxes[0].buttons.size(), 2u);
  EXPECT_EQ(DriveBoxes(Probe(), L"--uninstall", [](Box const&, DWORD) { return IDOK; }).exit_code, 0u);
  BoxRun const quiet = DriveBoxes(Probe(), L"--uninstall --quiet", nullptr);
  EXPECT_EQ(quiet.exit_code, 0u);
  EXPECT_TRUE(quiet.boxes.empty());
}

// A first run holds the mutex while its confirmation is open; what a second run meets then.
TEST(SetupEntry, SecondRunWhileTheFirstWaits) {
  ScopedVariable confirm(L"WENDRAKE_PROBE_CONFIRM", L"1");
  BoxRun busy, contradictory, quiet_busy;
  BoxRun const first = DriveBoxes(Probe(), L"", [&](Box const&, DWORD) {
    ScopedVariable no_confirm(L"WENDRAKE_PROBE_CONFIRM", L"");
    busy = DriveBoxes(Probe(), L"--uninstall", nullptr);
    quiet_busy = DriveBoxes(Probe(), L"--quiet", nullptr);
    contradictory = DriveBoxes(Probe(), L"--recover-previous --cleanup-failed-upgrade", nullptr);
    return IDCANCEL;
  });
  EXPECT_EQ(first.exit_code, 2u);
  EXPECT_EQ(busy.exit_code, 1u);
  ASSERT_EQ(busy.boxes.size(), 1u);
  EXPECT_EQ(busy.boxes[0].text, kSetupBusy);
  EXPECT_EQ(quiet_busy.exit_code, 1u);
  EXPECT_TRUE(quiet_busy.boxes.empty());
  EXPECT_EQ(contradictory.exit_code, 1u);
  ASSERT_EQ(contradictory.boxes.size(), 1u);
  EXPECT_TRUE(IsDefaultMessage(contradictory.boxes[0].text));
}

TEST(SetupEntry, AbandonedMutexIsAcquired) {
  ScopedVariable confirm(L"WENDRAKE_PROBE_CONFIRM", L"1");
  BoxRun const killed = DriveBoxes(Probe(), L"", [](Box const&, DWORD process_id) {
    common::KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id));
    TerminateProcess(process.get(), 77);
    WaitForSingleObject(process.get(), 5000);
    return 0;
  });
  EXPECT_EQ(killed.exit_code, 77u);
  ScopedVariable no_confirm(L"WENDRAKE_PROBE_CONFIRM", L"");
  BoxRun const next = DriveBoxes(Probe(), L"--quiet", nullptr);
  EXPECT_EQ(next.exit_code, 0u);
}

TEST(SetupEntry, RunStartedWhileAnErrorBoxIsOpenGoesAhead) {
  BoxRun second;
  {
    ScopedVariable failure(L"WENDRAKE_PROBE_THROW", L"shortcut_conflict");
    BoxRun const first = DriveBoxes(Probe(), L"", [&](Box const&, DWORD) {
      ScopedVariable no_failure(L"WENDRAKE_PROBE_THROW", L"");
      second = DriveBoxes(Probe(), L"--uninstall", nullptr);
      return IDOK;
    });
    EXPECT_EQ(first.exit_code, 1u);
  }
  EXPECT_EQ(second.exit_code, 0u);
  EXPECT_TRUE(second.boxes.empty());
}

// The shipped program: cancelling the install confirmation changes nothing; uninstall is not built
// yet, so it ends at the error boundary.
TEST(SetupProgram, StartsAndReportsItsFailure) {
  BoxRun const run = DriveBoxes(InstallerBin() + L"\\WendrakeSetup.exe", L"", [](Box const&, DWORD) { return IDCANCEL; });
  EXPECT_EQ(run.exit_code, 2u);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].title, L"言屿 · 安装");
  EXPECT_EQ(DriveBoxes(InstallerBin() + L"\\WendrakeSetup.exe", L"--quiet --uninstall", nullptr).exit_code, 1u);
  EXPECT_EQ(GetFileAttributesW(wendrake::setup::detail::install_root().parent_path().c_str()), INVALID_FILE_ATTRIBUTES);
}

// Elevated, and its message boxes drawn sharp at any scale and themed: per-monitor (v2) awareness and
// Common Controls 6, as the companion declares them.
TEST(SetupProgram, ManifestRequiresAdministratorAndIsDpiAware) {
  common::ModuleHandle module(LoadLibraryExW((InstallerBin() + L"\\WendrakeSetup.exe").c_str(), nullptr,
                                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module);
  HRSRC const resource = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr);
  HGLOBAL const loaded = LoadResource(module.get(), resource);
  std::string const manifest(static_cast<char const*>(LockResource(loaded)), SizeofResource(module.get(), resource));
  for (char const* part : {"name=\"Wendrake.Windows.Setup\"", "version=\"0.1.0.0\"", "processorArchitecture=\"amd64\"",
                           "type=\"win32\"", "level=\"requireAdministrator\"", "uiAccess=\"false\"",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">PerMonitorV2<", ">true/pm<",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "publicKeyToken=\"6595b64144ccf1df\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST(SetupProgram, VersionResource) {
  std::wstring const path = InstallerBin() + L"\\WendrakeSetup.exe";
  DWORD handle = 0;
  DWORD const size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  auto const value = [&](std::wstring const& name) {
    void* text = nullptr;
    UINT length = 0;
    std::wstring const query = L"\\StringFileInfo\\080404b0\\" + name;
    if (!VerQueryValueW(block.data(), query.c_str(), &text, &length) || length == 0) return std::wstring();
    return std::wstring(static_cast<wchar_t const*>(text));
  };
  EXPECT_EQ(value(L"FileDescription"), L"言屿安装器");
  EXPECT_EQ(value(L"ProductName"), L"言屿");
  EXPECT_EQ(value(L"CompanyName"), L"言屿");
  EXPECT_EQ(value(L"InternalName"), L"WendrakeSetup.exe");
  EXPECT_EQ(value(L"OriginalFilename"), L"WendrakeSetup.exe");
  EXPECT_EQ(value(L"ProductVersion"), kVersionW);
  EXPECT_EQ(value(L"FileVersion"), kVersionW);
}

}  // namespace
}  // namespace wendrake::testing::setup
