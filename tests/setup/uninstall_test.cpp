// The uninstaller of a real installation, started by its UninstallString: the whole road, the checks
// that refuse before any change, and each way a run can end in part, followed by the retry that
// completes it. Every case compares the machine's state dump.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "setup/layout.h"
#include "setup/snapshots.h"
#include "tests/setup/cycle.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;

constexpr wchar_t kUninstallParent[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t kConfirmText[] =
    L"卸载言屿 Windows 版？\n\n请先切换到微软拼音，并关闭正在使用言屿的应用。\n您的个人词库和收藏会保留。";
constexpr wchar_t kDoneText[] = L"言屿已卸载。您的个人词库和收藏已保留。";
constexpr wchar_t kRestartText[] =
    L"输入法注册和启动项已移除。部分正在使用的文件将于重启后清理，请重启电脑。个人资料已保留。";
constexpr wchar_t kCompanionBusyText[] =
    L"学习程序尚未退出，可能正在结束网络请求。安装资料已保留，卸载未开始。\n\n请从言屿托盘菜单退出，稍后再卸载。";
constexpr wchar_t kEntriesLeftPrefix[] =
    L"输入法已注销，但启动项或快捷方式尚未完整移除。安装器、阶段和卸载入口已保留。";
constexpr wchar_t kFilesLeftPrefix[] = L"输入法注册和启动项已移除，但部分文件既未能删除，也未能安排重启清理。";
constexpr wchar_t kEntryBackText[] = L"卸载记录尚未能完整删除。安装器与可重试卸载入口已保留，请稍后重试卸载。";
constexpr wchar_t kEntryLostPrefix[] = L"卸载记录删除失败，且系统卸载入口未能自动恢复。";
constexpr wchar_t kInstallerKeptText[] =
    L"输入法已注销，但安装器无法删除或安排重启清理。系统卸载入口与阶段已恢复，请关闭应用后重试卸载。";
constexpr wchar_t kInstallerKeptEntryLostPrefix[] =
    L"输入法已注销，但安装器无法删除或安排重启清理，系统卸载入口也未能自动恢复。";

// Whatever a row arranged that must end with it (a deny entry, a holder, a variable).
using Guard = std::shared_ptr<void>;
Guard Both(Guard first, Guard second) { return std::make_shared<std::pair<Guard, Guard>>(first, second); }

std::wstring LastText(BoxRun const& run) { return run.boxes.empty() ? L"" : run.boxes.back().text; }

class UninstallTest : public CycleTest {
 public:
  // Where the running uninstaller's own file waits for the restart.
  std::wstring Removed() const { return (root_.parent_path() / L".removed").native(); }
  // The restart's deletions, the uninstaller's own file (named by its process) as "aside".
  std::vector<std::wstring> Deletions() const {
    std::vector<std::wstring> deleted = RestartDeletions();
    for (std::wstring& path : deleted) {
      if (path.rfind(Removed() + L"\\WendrakeSetup-" + kVersionW + L"-", 0) == 0) path = L"aside";
    }
    return deleted;
  }
};

// Installed, then uninstalled with its boxes and again with "--quiet"; then the same after an upgrade
// from 0.1.2, whose folder stays byte for byte. The running uninstaller cannot delete its own file, on
// Windows as under Wine: it moves it out of the version folder, which goes at once, and leaves it for
// the restart, so the finishing box takes its restart form; the restart then leaves the machine as it
// was. A read-only payload file deletes like any other.
TEST_F(UninstallTest, WholeRoad) {
  ASSERT_TRUE(SetFileAttributesW((package_ + L"\\Payload\\Resources\\cedict.tsv").c_str(), FILE_ATTRIBUTE_READONLY));
  InstallCurrent();
  ASSERT_TRUE(GetFileAttributesW((target_ / L"Resources\\cedict.tsv").c_str()) & FILE_ATTRIBUTE_READONLY);
  BoxRun const shown = Uninstall(L"");
  ASSERT_TRUE(shown.finished);
  EXPECT_EQ(shown.exit_code, 0u);
  ASSERT_EQ(shown.boxes.size(), 2u);
  EXPECT_EQ(shown.boxes[0].title, L"言屿 · 卸载");
  EXPECT_EQ(shown.boxes[0].text, kConfirmText);
  EXPECT_EQ(shown.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
  EXPECT_EQ(shown.boxes[0].buttons.size(), 2u);
  EXPECT_EQ(shown.boxes[1].title, L"言屿");
  EXPECT_EQ(shown.boxes[1].text, kRestartText);
  EXPECT_EQ(shown.boxes[1].icon, static_cast<UINT>(MB_ICONINFORMATION));
  EXPECT_EQ(Unregisters(), 1u);
  EXPECT_EQ(GetFileAttributesW(target_.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Deletions(), (std::vector<std::wstring>{L"aside", Removed()}));
  EXPECT_SAME_STATE(pristine_, Settled());
  EXPECT_TRUE(ListFolder(root_.native()).empty());

  InstallCurrent();
  BoxRun const quiet = Uninstall();
  EXPECT_EQ(quiet.exit_code, 0u);
  EXPECT_TRUE(quiet.boxes.empty());
  EXPECT_EQ(Deletions(), (std::vector<std::wstring>{L"aside", Removed()}));
  EXPECT_SAME_STATE(pristine_, Settled());

  ASSERT_EQ(Install(old_package_).exit_code, 0u);
  std::string const old_folder = DumpOnly(StateDump(), old_.native());
  ASSERT_EQ(Install(package_).exit_code, 0u);
  // A foreign legacy shortcut is left alone.
  MakeShortcut(detail::shortcut_path(true), L"C:\\elsewhere\\Wendrake.exe");
  std::vector<uint8_t> const foreign = ReadBytes(detail::shortcut_path(true).native());
  BoxRun const upgraded = Uninstall();
  EXPECT_EQ(upgraded.exit_code, 0u);
  EXPECT_EQ(Deletions(), (std::vector<std::wstring>{L"aside", Removed()}));
  EXPECT_EQ(ReadBytes(detail::shortcut_path(true).native()), foreign);
  DeleteFileW(detail::shortcut_path(true).c_str());
  EXPECT_EQ(ListFolder(root_.native()), std::vector<std::wstring>{L"0.1.2"});
  EXPECT_SAME_STATE(old_folder, DumpOnly(StateDump(), old_.native()));
  EXPECT_SAME_STATE(pristine_, DumpWithout(Settled(), old_.native()));
}

// Refusals before any change: the state dump stays as it was and nothing is unregistered.
TEST_F(UninstallTest, ChecksChangeNothing) {
  struct Row {
    char const* name;
    bool upgraded;
    std::function<Guard(UninstallTest&)> arrange;
    std::wstring program;  // empty: the entry's UninstallString
    int answer;
    DWORD exit_code;
    std::wstring text;
  };
  std::wstring const package_setup = package_ + L"\\WendrakeSetup.exe";
  std::wstring const old_setup = (old_ / L"WendrakeSetup.exe").native();
  Row const rows[] = {
      {"from the package", false, nullptr, package_setup, IDOK, 1, detail::error_message("not_installed_setup")},
      {"from the previous version's folder after an upgrade", true, nullptr, old_setup, IDOK, 1,
       detail::error_message("inactive_installation")},
      {"another folder's library registered", false,
       [](UninstallTest& test) {
         fs::path const elsewhere = test.scratch_ / L"WendrakeIme.dll";
         CopyInto(StandIn(L"WendrakeIme.dll"), elsewhere.native());
         EXPECT_TRUE(detail::register_dll(elsewhere, false));
         return Guard();
       },
       L"", IDOK, 1, detail::error_message("inactive_installation")},
      {"cancelled", false, nullptr, L"", IDCANCEL, 2, kConfirmText},
      {"a companion that will not quit", false,
       [](UninstallTest&) { return std::make_shared<ScopedVariable>(L"WENDRAKE_STANDIN_QUIT_EXIT", L"1"); }, L"", IDOK,
       5, kCompanionBusyText},
      {"no Wendrake.exe in the folder", false,
       [](UninstallTest& test) {
         DeleteFileW((test.target_ / L"Wendrake.exe").c_str());
         return Guard();
       },
       L"", IDOK, 5, kCompanionBusyText},
      {"the entry cannot be read", false,
       [](UninstallTest&) { return std::make_shared<DeniedKey>(detail::kUninstallKey, KEY_QUERY_VALUE); }, L"", IDOK,
       1, detail::error_message("uninstall_registry_read")},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.upgraded) {
      InstallUpgraded();
    } else {
      InstallCurrent();
    }
    Guard const guard = row.arrange ? row.arrange(*this) : Guard();
    std::string const before = StateDump();
    std::wstring program = row.program;
    BoxRun const run = program.empty() ? Uninstall(L"", row.answer)
                                       : Drive(program, L"--uninstall", row.answer);
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(LastText(run), row.text);
    EXPECT_SAME_STATE(before, StateDump());
    EXPECT_EQ(Unregisters(), 0u);
    DeleteFileW(log_.c_str());
    Clean();
  }
}

// Each way a run ends in part, then the retry that completes it. Phase 1 (the companion's "--quit"
// and the library's unregistration) runs once unless it was what failed.
TEST_F(UninstallTest, EndsInPartThenRetryCompletes) {
  struct Row {
    char const* name;
    std::function<Guard(UninstallTest&)> arrange;  // released before the retry
    DWORD exit_code;
    std::wstring text;  // the start of the last box's text
    size_t unregisters;  // after the retry
  };
  auto const hold = [](fs::path const& path) {
    auto holder = std::make_shared<Holder>(path.native(), L"r");
    EXPECT_EQ(holder->state().rfind("held ", 0), 0u) << holder->state();
    return holder;
  };
  Row const rows[] = {
      {"the library's unregistration fails",
       [](UninstallTest&) {
         return std::make_shared<ScopedVariable>(L"WENDRAKE_STANDIN_UNREGISTER_ACTIONS", L"fail");
       },
       1, detail::error_message("tsf_unregistration"), 2},
      {"a folder in place of the phase marker",
       [](UninstallTest& test) {
         fs::path const marker = test.target_ / L"wendrake-unregistered.marker";
         CreateDirectoryW(marker.c_str(), nullptr);
         return Guard(nullptr, [marker](void*) { RemoveDirectoryW(marker.c_str()); });
       },
       1, detail::error_message("uninstall_phase_write"), 2},
      {"the Run key refuses writing and holds the value",
       [](UninstallTest&) { return std::make_shared<DeniedKey>(detail::kRunKey, KEY_SET_VALUE); }, 6,
       kEntriesLeftPrefix, 1},
      {"the shortcut is held without delete sharing",
       [hold](UninstallTest&) { return hold(detail::shortcut_path(false)); }, 6, kEntriesLeftPrefix, 1},
      {"a file is held and nothing can be scheduled",
       [hold](UninstallTest& test) {
         return Both(hold(test.target_ / L"rime.dll"), std::make_shared<DeniedKey>(kSessionManagerKey, KEY_SET_VALUE));
       },
       6, kFilesLeftPrefix, 1},
      {"the entry refuses deletion",
       [](UninstallTest&) { return std::make_shared<DeniedKey>(detail::kUninstallKey, DELETE); }, 6, kEntryBackText,
       1},
      {"the entry refuses deletion and writing",
       [](UninstallTest&) { return std::make_shared<DeniedKey>(detail::kUninstallKey, DELETE | KEY_SET_VALUE); }, 6,
       kEntryLostPrefix, 1},
      {"the installer is held and nothing can be scheduled",
       [hold](UninstallTest& test) {
         return Both(hold(test.target_ / L"WendrakeSetup.exe"),
                     std::make_shared<DeniedKey>(kSessionManagerKey, KEY_SET_VALUE));
       },
       6, kInstallerKeptText, 1},
      {"the installer is held, nothing can be scheduled and the entry cannot be made",
       [hold](UninstallTest& test) {
         // Wine checks no right to create a subkey, but refuses a lasting key below a volatile one,
         // as Windows does; the retry then runs without an entry.
         DeleteMachineKey(detail::kUninstallKey);
         DeleteMachineKey(kUninstallParent);
         common::RegKey parent;
         EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallParent, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, parent.put(), nullptr),
                   ERROR_SUCCESS);
         Guard const lasting(nullptr, [](void*) {
           DeleteMachineKey(kUninstallParent);
           CreateMachineKey(kUninstallParent);
         });
         return Both(lasting, Both(hold(test.target_ / L"WendrakeSetup.exe"),
                                   std::make_shared<DeniedKey>(kSessionManagerKey, KEY_SET_VALUE)));
       },
       6, kInstallerKeptEntryLostPrefix, 1},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    InstallCurrent();
    std::string const entry = DumpOnly(StateDump(), L"HKLM\\" + std::wstring(detail::kUninstallKey));
    {
      Guard const guard = row.arrange(*this);
      BoxRun const run = Uninstall(L"");
      EXPECT_EQ(run.exit_code, row.exit_code);
      EXPECT_EQ(LastText(run).rfind(row.text, 0), 0u) << Utf8(LastText(run));
      // Whatever was left, the retry is still offered, and the entry is the one the install wrote.
      if (row.text != kEntryLostPrefix && row.text != kInstallerKeptEntryLostPrefix) {
        EXPECT_SAME_STATE(entry, DumpOnly(StateDump(), L"HKLM\\" + std::wstring(detail::kUninstallKey)));
      }
      EXPECT_TRUE(detail::is_plain_file(target_ / L"WendrakeSetup.exe"));
      EXPECT_TRUE(detail::owns_directory(target_));
    }
    BoxRun const retry = Uninstall();
    EXPECT_EQ(retry.exit_code, 0u);
    RestartDeletions();
    EXPECT_EQ(Unregisters(), row.unregisters);
    EXPECT_SAME_STATE(pristine_, Settled());
    DeleteFileW(log_.c_str());
    Clean();
  }
}

// A file held without delete sharing (a scanner) is left for the restart where it is, and the folder
// keeps both markers until then: an install before the restart knows the folder as this uninstall's
// and says that the restart finishes it, and after the restart it installs. A Run key that refuses
// writing but holds no value is no reason to stop; a link in the folder is neither entered nor deleted.
TEST_F(UninstallTest, WhatIsLeftForTheRestart) {
  InstallCurrent();
  {
    Holder holder((target_ / L"rime.dll").native(), L"r");
    ASSERT_EQ(holder.state().rfind("held ", 0), 0u);
    BoxRun const run = Uninstall(L"");
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(LastText(run), kRestartText);
    EXPECT_TRUE(detail::owns_directory(target_));
    BoxRun const again = Drive(package_ + L"\\WendrakeSetup.exe", L"");
    EXPECT_EQ(again.exit_code, 3u);
    EXPECT_EQ(LastText(again), kRestartText);
  }
  EXPECT_EQ(Deletions(), (std::vector<std::wstring>{(target_ / L"rime.dll").native(), L"aside", Removed(),
                                                    (target_ / L"wendrake-unregistered.marker").native(),
                                                    (target_ / detail::kInstallMarker).native(), target_.native()}));
  EXPECT_SAME_STATE(pristine_, Settled());
  InstallCurrent();
  ASSERT_EQ(Uninstall().exit_code, 0u);
  RestartDeletions();
  EXPECT_SAME_STATE(pristine_, Settled());

  InstallCurrent();
  {
    common::RegKey run_key = CreateMachineKey(detail::kRunKey);
    RegDeleteValueW(run_key.get(), detail::kAutostartValue);
    DeniedKey denied(detail::kRunKey, KEY_SET_VALUE);
    BoxRun const run = Uninstall();
    EXPECT_EQ(run.exit_code, 0u);
  }
  RestartDeletions();
  EXPECT_SAME_STATE(pristine_, Settled());

  InstallCurrent();
  std::wstring const outside = scratch_ / L"outside";
  CreateDirectoryW(outside.c_str(), nullptr);
  WriteText(outside + L"\\canary.txt", "outside");
  std::wstring const link = (target_ / L"Resources\\linked").native();
  ASSERT_TRUE(HostDirectoryLink(outside, link));
  BoxRun const run = Uninstall(L"");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(LastText(run), kRestartText);
  EXPECT_EQ(ReadBytes(outside + L"\\canary.txt"), (std::vector<uint8_t>{'o', 'u', 't', 's', 'i', 'd', 'e'}));
  EXPECT_NE(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
  HostRemoveLink(link);
  RestartDeletions();
  EXPECT_SAME_STATE(pristine_, Settled());
}

// Every application that has typed with the input method keeps WendrakeIme.dll and rime.dll loaded
// and the glossary open with delete sharing until it ends: the uninstall moves them out of the version
// folder, which goes at once; the same version installs again before the restart, and the restart
// deletes only what was moved aside. (Deleting the open glossary would only mark it for deletion at
// its last close, leaving its name in the folder.)
TEST_F(UninstallTest, LoadedLibrariesMoveAside) {
  InstallCurrent();
  std::wstring const shortcut = wendrake::setup::detail::shortcut_path(false).native();
  std::string const installed = DumpWithout(StateDump(), shortcut);
  {
    Holder ime((target_ / L"WendrakeIme.dll").native(), L"load");
    Holder rime((target_ / L"rime.dll").native(), L"load");
    Holder glossary((target_ / L"Resources\\cedict.tsv").native(), L"rd");
    ASSERT_EQ(ime.state().rfind("held ", 0), 0u);
    ASSERT_EQ(rime.state().rfind("held ", 0), 0u);
    ASSERT_EQ(glossary.state().rfind("held ", 0), 0u);
    BoxRun const run = Uninstall(L"");
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(LastText(run), kRestartText);
    EXPECT_EQ(GetFileAttributesW(target_.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Install(package_).exit_code, 0u);
  }
  for (std::wstring const& deleted : Deletions()) {
    EXPECT_TRUE(deleted == L"aside" || deleted.rfind(Removed(), 0) == 0) << Utf8(deleted);
  }
  EXPECT_SAME_STATE(installed, DumpWithout(StateDump(), shortcut));
}

// A run that ended right after it moved a loaded library aside and before it scheduled the file's
// deletion: the next uninstall, install or clean-up schedules it (still loaded, it cannot be deleted),
// so that nothing stays aside after the restart.
TEST_F(UninstallTest, MovedAsideButNotScheduled) {
  struct Row {
    char const* name;
    std::function<DWORD(UninstallTest&)> next_run;
    DWORD exit_code;
  };
  std::vector<Row> const rows = {
      {"uninstall", [](UninstallTest& test) { return test.Uninstall().exit_code; }, 0},
      // This version is installed: refused, after the files aside were seen to.
      {"install", [](UninstallTest& test) { return test.Install(test.package_).exit_code; }, 3},
      {"clean-up",
       [](UninstallTest& test) {
         return test.Drive(test.package_ + L"\\WendrakeSetup.exe", L"--cleanup-failed-upgrade --quiet").exit_code;
       },
       1},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    InstallCurrent();
    {
      Holder application((target_ / L"rime.dll").native(), L"load");
      ASSERT_EQ(application.state().rfind("held ", 0), 0u);
      common::KernelHandle const crashed = StartProgram(
          InstallerFile(L"setup_holder.exe"), L"aside \"" + (target_ / L"rime.dll").native() + L"\" " + kVersionW);
      ASSERT_EQ(WaitForSingleObject(crashed.get(), 60000), WAIT_OBJECT_0);
      DWORD code = 0;
      GetExitCodeProcess(crashed.get(), &code);
      ASSERT_EQ(code, 3u);
      ASSERT_FALSE(PendingRenames());
      EXPECT_EQ(row.next_run(*this), row.exit_code);
    }
    RestartDeletions();
    EXPECT_EQ(GetFileAttributesW(Removed().c_str()), INVALID_FILE_ATTRIBUTES);
    Clean();
  }
}

// The real input method under Wine: its DllUnregisterServer removes its keys but reports E_NOTIMPL
// (Wine's TSF lacks the profile removal), so the uninstall stops at "tsf_unregistration" with the
// entry kept for a retry on Windows.
TEST_F(UninstallTest, RealInputMethodUnderWine) {
  CopyInto(ProgramDirectory() + L"\\..\\..\\bin\\WendrakeIme.dll", package_ + L"\\Payload\\WendrakeIme.dll");
  StampPackage(package_);
  InstallCurrent();
  ASSERT_FALSE(detail::current_com_dll().empty());
  BoxRun const run = Uninstall(L"");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(LastText(run), detail::error_message("tsf_unregistration"));
  EXPECT_EQ(detail::current_com_dll(), fs::path());
  EXPECT_FALSE(detail::is_plain_file(target_ / L"wendrake-unregistered.marker"));
  EXPECT_EQ(EntryValue(L"InstallLocation"), target_.native());
}

}  // namespace
}  // namespace wendrake::testing::setup
