// Finishing failed upgrades by hand: "--recover-previous" from the new folder's installer copy and
// "--cleanup-failed-upgrade" from the package, on the states that real failed upgrades leave (0.1.2
// installed by its own installer, the upgrade by this one with faults from the stand-ins). Every case
// compares the machine's state dump.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "setup/layout.h"
#include "setup/snapshots.h"
#include "tests/setup/cycle.h"
#include "tests/support/installer/standin_actions.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace standin = wendrake::testing::standin;

constexpr wchar_t kRecoverConfirmText[] =
    L"恢复本次升级前的言屿版本？\n\n请先切换到微软拼音并退出言屿学习。恢复会使用之前实际注册的 DLL "
    L"和保存的启动项／快捷方式。两版目录和个人资料均保留。";
constexpr wchar_t kRecoveredPrefix[] = L"旧版输入法注册、卸载记录、启动项和快捷方式已恢复。";
constexpr wchar_t kRecoverBusyText[] =
    L"当前旧版或新版学习程序尚未安全退出，恢复没有开始。请从言屿托盘退出后重试，文件与恢复资料已保留。";
constexpr wchar_t kCleanupConfirmPrefix[] = L"清理已恢复旧版后的失败升级目录？\n\n只清理未启用的新版本目录。";
constexpr wchar_t kCleanedText[] = L"失败的新版本目录已清理，旧版与个人资料保留。现在可重新运行解压包中的安装器升级。";
constexpr wchar_t kCleanupPartialPrefix[] = L"旧版仍保留，但新目录尚未完整清理。";

using Guard = std::shared_ptr<void>;

std::wstring LastText(BoxRun const& run) { return run.boxes.empty() ? L"" : run.boxes.back().text; }

class RecoveryTest : public CycleTest {
 public:
  std::string before_upgrade_;

  fs::path Pending() const { return target_ / L"wendrake-upgrade.pending"; }
  fs::path Recovered() const { return target_ / L"wendrake-upgrade.recovered"; }

  // 0.1.2 installed by its own installer, then this version's upgrade with the stand-ins' `actions`
  // at the registration; the state before the upgrade is kept in before_upgrade_.
  BoxRun FailedUpgrade(std::wstring const& actions) {
    EXPECT_EQ(Install(old_package_).exit_code, 0u);
    before_upgrade_ = StateDump();
    ScopedVariable const variable(standin::kRegisterActions, actions);
    return Install(package_);
  }
  std::wstring InTarget() const { return L"in:" + target_.native() + L";"; }
  std::wstring InOld() const { return L"in:" + old_.native() + L";"; }

  // "upgrade_rollback": the new library fails, and so does 0.1.2's when the rollback registers it again.
  void RollbackFailed() {
    BoxRun const run = FailedUpgrade(InTarget() + L"fail;" + InOld() + L"fail");
    ASSERT_EQ(run.exit_code, 1u);
    ASSERT_TRUE(detail::is_plain_file(Pending()));
  }

  BoxRun Recover(std::wstring const& arguments = L"--recover-previous --quiet", int answer = IDOK) {
    return Drive((target_ / L"WendrakeSetup.exe").native(), arguments, answer);
  }
  BoxRun CleanUp(std::wstring const& arguments = L"--cleanup-failed-upgrade --quiet", int answer = IDOK) {
    return Drive(package_ + L"\\WendrakeSetup.exe", arguments, answer);
  }
  std::string Outside() const { return DumpWithout(StateDump(), target_.native()); }
};

// The whole road: the failed rollback, the recovery (twice), the clean-up, then the upgrade.
TEST_F(RecoveryTest, WholeRoad) {
  RollbackFailed();
  std::vector<uint8_t> const record = ReadBytes(Pending().native());

  BoxRun const recovered = Recover(L"--recover-previous");
  EXPECT_EQ(recovered.exit_code, 0u);
  ASSERT_EQ(recovered.boxes.size(), 2u);
  EXPECT_EQ(recovered.boxes[0].title, L"言屿 · 恢复旧版");
  EXPECT_EQ(recovered.boxes[0].text, kRecoverConfirmText);
  EXPECT_EQ(recovered.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
  EXPECT_EQ(recovered.boxes[1].title, L"言屿 · 恢复完成");
  EXPECT_EQ(recovered.boxes[1].text.rfind(kRecoveredPrefix, 0), 0u);
  EXPECT_SAME_STATE(before_upgrade_, Outside());
  EXPECT_FALSE(detail::is_plain_file(Pending()));
  EXPECT_EQ(ReadBytes(Recovered().native()), record);

  std::string const once = StateDump();
  EXPECT_EQ(Recover().exit_code, 0u);
  EXPECT_SAME_STATE(once, StateDump());

  BoxRun const cleaned = CleanUp(L"--cleanup-failed-upgrade");
  EXPECT_EQ(cleaned.exit_code, 0u);
  ASSERT_EQ(cleaned.boxes.size(), 2u);
  EXPECT_EQ(cleaned.boxes[0].title, L"言屿 · 清理失败升级");
  EXPECT_EQ(cleaned.boxes[0].text.rfind(kCleanupConfirmPrefix, 0), 0u);
  EXPECT_EQ(cleaned.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
  EXPECT_EQ(cleaned.boxes[1].title, L"言屿 · 可以重试升级");
  EXPECT_EQ(cleaned.boxes[1].text, kCleanedText);
  EXPECT_SAME_STATE(before_upgrade_, StateDump());

  EXPECT_EQ(Install(package_).exit_code, 0u);
  EXPECT_TRUE(detail::same_path(detail::current_com_dll(), target_ / L"WendrakeIme.dll"));
}

// Refusals of the recovery change nothing; a put-back part that fails keeps the record for a rerun.
TEST_F(RecoveryTest, RecoveryRefusals) {
  RollbackFailed();
  std::vector<uint8_t> const record = ReadBytes(Pending().native());
  auto const forged = [this](std::string const& text) {
    return [this, text] {
      WriteText(Pending(), text);
      return Guard();
    };
  };
  std::string const tag = "WENDRAKE-UPGRADE-1\n0.1.2\n";
  std::string const old_folder = Utf8(old_.native());
  struct Row {
    char const* name;
    std::function<Guard()> arrange;
    std::wstring program;  // empty: the new folder's copy
    DWORD exit_code;
    std::wstring text;
  };
  Row const rows[] = {
      {"from the package", nullptr, package_ + L"\\WendrakeSetup.exe", 1, detail::error_message("not_installed_setup")},
      {"the entry names a third folder",
       [] {
         common::RegKey entry = CreateMachineKey(detail::kUninstallKey);
         detail::registry_string(entry.get(), L"InstallLocation", L"C:\\elsewhere");
         return Guard();
       },
       L"", 1, detail::error_message("inactive_recovery")},
      {"a third folder's library is registered",
       [] {
         common::RegKey server = CreateMachineKey(detail::com_key());
         detail::registry_string(server.get(), nullptr, L"C:\\elsewhere\\WendrakeIme.dll");
         return Guard();
       },
       L"", 1, detail::error_message("inactive_recovery")},
      {"the new folder's companion does not quit",
       [] { return std::make_shared<ScopedVariable>(L"WENDRAKE_STANDIN_QUIT_EXIT", L"1"); }, L"", 5, kRecoverBusyText},
      {"a corrupt snapshot file",
       [this] {
         WriteText(target_ / L"wendrake-previous-startup.bin", "WDRWSNP1 short");
         return Guard();
       },
       L"", 1, detail::error_message("snapshot_read")},
      {"a record with a bad header", forged("WENDRAKE-UPGRADE-2\n0.1.2\n" + old_folder + "\n" + old_folder + "\\WendrakeIme.dll\n"),
       L"", 1, detail::error_message("previous_install_read")},
      {"a record naming the new folder",
       forged(tag + Utf8(target_.native()) + "\n" + Utf8(target_.native()) + "\\WendrakeIme.dll\n"), L"", 1,
       detail::error_message("previous_install_read")},
      {"a record with the library in a subfolder",
       forged(tag + old_folder + "\n" + old_folder + "\\Resources\\WendrakeIme.dll\n"), L"", 1,
       detail::error_message("previous_install_read")},
      {"a record with a fifth line", forged(tag + old_folder + "\n" + old_folder + "\\WendrakeIme.dll\n\n"), L"", 1,
       detail::error_message("previous_install_read")},
      {"cancelled", nullptr, L"", 2, kRecoverConfirmText},
  };
  std::vector<uint8_t> const startup = ReadBytes((target_ / L"wendrake-previous-startup.bin").native());
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    Guard const guard = row.arrange ? row.arrange() : Guard();
    std::string const before = StateDump();
    int const answer = row.exit_code == 2 ? IDCANCEL : IDOK;
    BoxRun const run = row.program.empty() ? Recover(L"--recover-previous", answer)
                                           : Drive(row.program, L"--recover-previous", answer);
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(LastText(run), row.text);
    EXPECT_SAME_STATE(before, StateDump());
    WriteBytes(Pending().native(), record);
    WriteBytes((target_ / L"wendrake-previous-startup.bin").native(), startup);
    detail::record_uninstall(old_, L"0.1.2");
    ASSERT_TRUE(detail::register_dll(old_ / L"WendrakeIme.dll", false));
  }

  // The autostart value names the new companion and the Run key refuses writing: every other part is
  // put back, the record stays; once the key allows it, the rerun completes.
  {
    common::RegKey run_key = CreateMachineKey(detail::kRunKey);
    detail::registry_string(run_key.get(), detail::kAutostartValue,
                            L"\"" + (target_ / L"Wendrake.exe").native() + L"\" --background");
  }
  {
    DeniedKey const denied(detail::kRunKey, KEY_SET_VALUE);
    BoxRun const run = Recover(L"--recover-previous");
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(LastText(run), detail::error_message("upgrade_rollback"));
    EXPECT_EQ(ReadBytes(Pending().native()), record);
    EXPECT_FALSE(detail::is_plain_file(Recovered()));
  }
  EXPECT_EQ(Recover().exit_code, 0u);
  EXPECT_SAME_STATE(before_upgrade_, Outside());
  EXPECT_EQ(ReadBytes(Recovered().native()), record);
}

// Refusals of the clean-up change nothing; a folder with nothing but perhaps its marker goes without
// a question.
TEST_F(RecoveryTest, CleanupRefusalsAndBareFolders) {
  struct Row {
    char const* name;
    std::function<void(RecoveryTest&)> arrange;
    std::wstring program;  // empty: the package's installer
    DWORD exit_code;
    std::wstring text;     // the last box's, empty for none
    bool target_gone;
  };
  Row const rows[] = {
      {"from the new folder",
       [](RecoveryTest& test) {
         test.RollbackFailed();
         EXPECT_EQ(test.Recover().exit_code, 0u);
       },
       (target_ / L"WendrakeSetup.exe").native(), 1, detail::error_message("cleanup_external_required"), false},
      {"no folder", [](RecoveryTest& test) { EXPECT_EQ(test.Install(test.old_package_).exit_code, 0u); }, L"", 0, L"",
       true},
      {"after a successful upgrade", [](RecoveryTest& test) { test.InstallUpgraded(); }, L"", 1,
       detail::error_message("inactive_cleanup"), false},
      {"a newer version installed",
       [](RecoveryTest& test) {
         ScratchFolder newer(L"newer-package");
         MakePackage(newer.path(), InstallerOf(L"0.1.4"));
         EXPECT_EQ(test.Install(newer.path()).exit_code, 0u);
         CreateDirectoryW(test.target_.c_str(), nullptr);
         WriteText(test.target_ / L"wendrake-install.marker", kMarker);
       },
       L"", 1, detail::error_message("inactive_cleanup"), false},
      {"an empty folder",
       [](RecoveryTest& test) {
         EXPECT_EQ(test.Install(test.old_package_).exit_code, 0u);
         CreateDirectoryW(test.target_.c_str(), nullptr);
       },
       L"", 0, L"", true},
      {"a folder with only its marker",
       [](RecoveryTest& test) {
         EXPECT_EQ(test.Install(test.old_package_).exit_code, 0u);
         CreateDirectoryW(test.target_.c_str(), nullptr);
         WriteText(test.target_ / L"wendrake-install.marker", kMarker);
       },
       L"", 0, L"", true},
      {"a record of another library",
       [](RecoveryTest& test) {
         test.RollbackFailed();
         EXPECT_EQ(test.Recover().exit_code, 0u);
         CopyInto(StandIn(L"WendrakeIme.dll"), (test.old_ / L"WendrakeIme-2.dll").native());
         std::string const old_folder = Utf8(test.old_.native());
         WriteText(test.Recovered(), "WENDRAKE-UPGRADE-1\n0.1.2\n" + old_folder + "\n" + old_folder + "\\WendrakeIme-2.dll\n");
       },
       L"", 1, detail::error_message("inactive_cleanup"), false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    std::string const before = StateDump();
    BoxRun const run = row.program.empty() ? CleanUp(L"--cleanup-failed-upgrade")
                                           : Drive(row.program, L"--cleanup-failed-upgrade");
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(LastText(run), row.text);
    if (row.text.empty()) {
      EXPECT_TRUE(run.boxes.empty());
    }
    if (row.target_gone) {
      EXPECT_EQ(GetFileAttributesW(target_.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_SAME_STATE(DumpWithout(before, target_.native()), StateDump());
    } else {
      EXPECT_SAME_STATE(before, StateDump());
    }
    Clean();
  }
}

// A clean-up that cannot delete everything ends with the partial message and schedules nothing; the
// rerun, after the file is free again, completes from where it stopped.
TEST_F(RecoveryTest, CleanupEndsInPartThenCompletes) {
  for (wchar_t const* held : {L"rime.dll", L"wendrake-previous-startup.bin"}) {
    SCOPED_TRACE(Utf8(held));
    RollbackFailed();
    ASSERT_EQ(Recover().exit_code, 0u);
    {
      Holder holder((target_ / held).native(), L"r");
      ASSERT_EQ(holder.state().rfind("held ", 0), 0u);
      BoxRun const run = CleanUp(L"--cleanup-failed-upgrade");
      EXPECT_EQ(run.exit_code, 6u);
      ASSERT_FALSE(run.boxes.empty());
      EXPECT_EQ(run.boxes.back().title, L"言屿 · 清理未完成");
      EXPECT_EQ(run.boxes.back().icon, static_cast<UINT>(MB_ICONINFORMATION));
      EXPECT_EQ(run.boxes.back().text.rfind(kCleanupPartialPrefix, 0), 0u);
      EXPECT_FALSE(PendingRenames());
      EXPECT_TRUE(detail::is_plain_file(target_ / held));
    }
    // Held at the end, after the record copy: only the clean-up record is left to resume from.
    if (held != std::wstring(L"rime.dll")) {
      EXPECT_TRUE(detail::is_plain_file(target_ / L"wendrake-upgrade-cleanup.ready"));
      EXPECT_FALSE(detail::is_plain_file(Recovered()));
    }
    EXPECT_EQ(CleanUp().exit_code, 0u);
    EXPECT_SAME_STATE(before_upgrade_, StateDump());
    Clean();
  }
}

// The states that other failed upgrades leave, each cleaned up to the state before the upgrade, and
// the upgrade then tried again; or the upgrade tried again at once, as a user would, which settles the
// failed one first.
TEST_F(RecoveryTest, CleanupAfterEachFailedUpgrade) {
  struct Row {
    char const* name;
    std::wstring actions;  // at the new library's registration
    DWORD exit_code;
  };
  Row const rows[] = {
      // The rollback's own clean-up met a file held by the installer process itself.
      {"upgrade_cleanup: a new file held during the rollback",
       InTarget() + L"hold:" + (target_ / L"rime.dll").native() + L";fail", 1},
      {"a crash at the registration, before anything was registered", InTarget() + L"crash", 0xC0000005u},
      // No record left: the clean-up of a folder that no upgrade record describes.
      {"upgrade_cleanup: the record deleted before the commit", InTarget() + L"delete:" + Pending().native(), 1},
  };
  for (bool const clean_first : {true, false}) {
    for (Row const& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.name << (clean_first ? ", cleaned up first" : ", installed again"));
      BoxRun const failed = FailedUpgrade(row.actions);
      EXPECT_EQ(failed.exit_code, row.exit_code);
      EXPECT_SAME_STATE(before_upgrade_, Outside());
      if (clean_first) {
        EXPECT_EQ(CleanUp().exit_code, 0u);
        EXPECT_SAME_STATE(before_upgrade_, StateDump());
      }
      EXPECT_EQ(Install(package_).exit_code, 0u);
      EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);
      Clean();
    }
  }
}

// The raw target of the Start-menu shortcut, empty when it cannot be read.
std::wstring RawShortcutTarget() {
  common::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return L"";
  }
  common::ComPtr<IPersistFile> file = link.try_query<IPersistFile>();
  if (!file || FAILED(file->Load(detail::shortcut_path(false).c_str(), STGM_READ))) return L"";
  std::vector<wchar_t> target(32768, L'\0');
  if (FAILED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH))) return L"";
  return target.data();
}

// On Windows a 64-bit program's shortcut to a file below Program Files keeps its target relative to the
// environment, and its raw target reads back as "%ProgramFiles%\...": "windows-shortcut" makes the
// installers' own shortcuts so. Each of them is the installation's own, and nothing else changes.
TEST_F(RecoveryTest, ShortcutsKeptRelativeToTheEnvironment) {
  std::wstring const rewrite = L"windows-shortcut;";
  std::wstring const windows = L"in:*;" + rewrite;
  std::wstring const old_raw = L"%ProgramFiles%\\Wendrake\\Windows\\0.1.2\\Wendrake.exe";
  std::wstring const raw = L"%ProgramFiles%\\Wendrake\\Windows\\" + std::wstring(kVersionW) + L"\\Wendrake.exe";
  {
    SCOPED_TRACE("the upgrade replaces the earlier version's shortcut");
    ScopedVariable const variable(standin::kRegisterActions, windows);
    ASSERT_EQ(Install(old_package_).exit_code, 0u);
    ASSERT_EQ(RawShortcutTarget(), old_raw);
    EXPECT_EQ(Install(package_).exit_code, 0u);
    EXPECT_EQ(RawShortcutTarget(), raw);
    EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);
  }
  Clean();
  {
    SCOPED_TRACE("the uninstall removes the shortcut, and the next install makes it again");
    ScopedVariable const variable(standin::kRegisterActions, windows);
    InstallCurrent();
    ASSERT_EQ(RawShortcutTarget(), raw);
    EXPECT_EQ(Uninstall().exit_code, 0u);
    RestartDeletions();
    EXPECT_FALSE(detail::shortcut_snapshot(false).exists);
    EXPECT_SAME_STATE(pristine_, Settled());
    EXPECT_EQ(Install(package_).exit_code, 0u);
    EXPECT_EQ(RawShortcutTarget(), raw);
  }
  Clean();
  {
    SCOPED_TRACE("the rollback of a commit that failed puts the earlier shortcut back");
    BoxRun const failed = FailedUpgrade(InTarget() + rewrite + L"fail-at:DeleteFileW|" + Pending().native());
    EXPECT_EQ(failed.exit_code, 1u);
    EXPECT_FALSE(fs::exists(target_));
    // The library stand-in stays loaded in the installer for its replaced imports: the clean-up set it
    // aside for the restart.
    RestartDeletions();
    EXPECT_SAME_STATE(before_upgrade_, StateDump());
  }
  Clean();
  {
    SCOPED_TRACE("the recovery after a rollback that could not put the shortcut back");
    BoxRun const failed = FailedUpgrade(InTarget() + rewrite + L"fail-at:DeleteFileW|" + Pending().native() +
                                        L";fail-at:MoveFileExW|.rollback-{pid}.tmp");
    EXPECT_EQ(failed.exit_code, 1u);
    ASSERT_TRUE(detail::is_plain_file(Pending()));
    EXPECT_EQ(RawShortcutTarget(), raw);
    EXPECT_EQ(Recover().exit_code, 0u);
    EXPECT_SAME_STATE(before_upgrade_, Outside());
  }
}

// Applications keep the input method's libraries loaded once it is registered (the shell until
// sign-out). An upgrade leaves the earlier version's loaded files alone; the clean-up of a failed
// upgrade and the rollback of a fresh install move the new folder's loaded files aside, so that the
// folder goes at once, the next install succeeds before the restart and the restart deletes nothing
// of it.
TEST_F(RecoveryTest, LoadedLibrariesMoveAside) {
  std::wstring const removed = (root_.parent_path() / L".removed").native();
  auto const hold_both = [](fs::path const& folder) {
    std::vector<std::unique_ptr<Holder>> holders;
    for (wchar_t const* name : {L"WendrakeIme.dll", L"rime.dll"}) {
      holders.push_back(std::make_unique<Holder>((folder / name).native(), L"load"));
      EXPECT_EQ(holders.back()->state().rfind("held ", 0), 0u) << Utf8(name);
    }
    return holders;
  };
  auto const whole = [&] {
    EXPECT_TRUE(detail::same_path(detail::current_com_dll(), target_ / L"WendrakeIme.dll"));
    EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);
    for (wchar_t const* name : {L"WendrakeIme.dll", L"rime.dll", L"WendrakeSetup.exe"}) {
      EXPECT_TRUE(detail::is_plain_file(target_ / name)) << Utf8(name);
    }
  };
  {
    SCOPED_TRACE("an upgrade while the earlier version's libraries are loaded");
    ASSERT_EQ(Install(old_package_).exit_code, 0u);
    auto const holders = hold_both(old_);
    EXPECT_EQ(Install(package_).exit_code, 0u);
    whole();
  }
  Clean();
  {
    SCOPED_TRACE("the clean-up of a failed upgrade whose new libraries are loaded");
    RollbackFailed();
    ASSERT_EQ(Recover().exit_code, 0u);
    {
      auto const holders = hold_both(target_);
      EXPECT_EQ(CleanUp().exit_code, 0u);
      EXPECT_EQ(GetFileAttributesW(target_.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_SAME_STATE(before_upgrade_, DumpWithout(DumpWithout(StateDump(), removed), std::wstring(L"HKLM\\") + kSessionManagerKey));
      EXPECT_EQ(Install(package_).exit_code, 0u);
    }
    for (std::wstring const& deleted : RestartDeletions()) EXPECT_EQ(deleted.rfind(removed, 0), 0u) << Utf8(deleted);
    whole();
  }
  Clean();
  {
    SCOPED_TRACE("the rollback of a fresh install whose new libraries were loaded meanwhile");
    ScratchFolder signals(L"loaded-rollback");
    std::wstring const reached = signals / L"reached";
    std::wstring const go_on = signals / L"go-on";
    auto variable = std::make_unique<ScopedVariable>(
        standin::kRegisterActions, InTarget() + L"signal:" + reached + L";wait:" + go_on + L";fail");
    BoxRun failed;
    std::thread install([&] { failed = Install(package_); });
    for (int waited = 0; waited < 60000 && GetFileAttributesW(reached.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 20) {
      Sleep(20);
    }
    {
      auto const holders = hold_both(target_);
      WriteText(go_on, "");
      install.join();
      variable.reset();
      EXPECT_EQ(failed.exit_code, 1u);
      EXPECT_EQ(GetFileAttributesW(target_.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(Install(package_).exit_code, 0u);
    }
    for (std::wstring const& deleted : RestartDeletions()) EXPECT_EQ(deleted.rfind(removed, 0), 0u) << Utf8(deleted);
    whole();
  }
}

// A folder without any record, as a crashed upgrade leaves it: the recovery has nothing to put back;
// the clean-up refuses while anything outside points into the folder.
TEST_F(RecoveryTest, FolderWithoutRecord) {
  BoxRun const failed = FailedUpgrade(InTarget() + L"delete:" + Pending().native());
  ASSERT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(Recover().exit_code, 1u);
  fs::path const companion = target_ / L"Wendrake.exe";
  CopyInto(StandIn(L"Wendrake.exe"), companion.native());
  struct Row {
    char const* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  std::wstring const autostart_before = [] {
    common::RegKey run_key = CreateMachineKey(detail::kRunKey);
    return detail::read_registry_string(run_key.get(), detail::kAutostartValue, true);
  }();
  Row const rows[] = {
      {"the autostart value starts the folder's companion",
       [&] {
         common::RegKey run_key = CreateMachineKey(detail::kRunKey);
         detail::registry_string(run_key.get(), detail::kAutostartValue, L"\"" + companion.native() + L"\" --background");
       },
       [&] {
         common::RegKey run_key = CreateMachineKey(detail::kRunKey);
         detail::registry_string(run_key.get(), detail::kAutostartValue, autostart_before);
       }},
      {"the legacy shortcut starts it", [&] { MakeShortcut(detail::shortcut_path(true), companion.native()); },
       [] { DeleteFileW(detail::shortcut_path(true).c_str()); }},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    std::string const before = StateDump();
    BoxRun const run = CleanUp(L"--cleanup-failed-upgrade");
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(LastText(run), detail::error_message("inactive_cleanup"));
    EXPECT_SAME_STATE(before, StateDump());
    row.undo();
  }
  EXPECT_EQ(CleanUp().exit_code, 0u);
  EXPECT_SAME_STATE(before_upgrade_, StateDump());
}

}  // namespace
}  // namespace wendrake::testing::setup
