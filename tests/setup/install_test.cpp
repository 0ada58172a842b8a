// The real installer, run from a package folder with stand-ins as payload: fresh installs, upgrades
// from installations made by the installers of other versions, refusals that change nothing, stage-two
// failures that are rolled back, and rollbacks that end otherwise. Each case compares the machine's
// state dump before and after.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "common/com_ptr.h"
#include "common/token.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/standin_actions.h"
#include "tests/support/installer/state_dump.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;

constexpr wchar_t kInstalledText[] = L"当前已安装此版本或更高版本。安装器不会覆盖现有目录或降级。";
constexpr wchar_t kCompanionBusyText[] =
    L"旧版学习程序尚未安全退出，升级没有开始。请从言屿托盘退出，稍后重试。旧版本的文件都已保留。";

#define EXPECT_SAME_STATE(before, after) EXPECT_TRUE((before) == (after)) << DumpDiff(before, after)

// Whatever a row arranged that must end with it (a deny entry, a holder, a running program).
using Guard = std::shared_ptr<void>;
using Variables = std::vector<std::pair<std::wstring, std::wstring>>;

std::wstring LinkTarget(fs::path const& shortcut, std::wstring* folder = nullptr, std::wstring* description = nullptr,
                        std::wstring* icon = nullptr) {
  common::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return L"";
  }
  common::ComPtr<IPersistFile> file = link.try_query<IPersistFile>();
  if (!file || FAILED(file->Load(shortcut.c_str(), STGM_READ))) return L"";
  wchar_t buffer[MAX_PATH] = {};
  link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH);
  std::wstring const target = buffer;
  if (folder) {
    wchar_t text[MAX_PATH] = {};
    link->GetWorkingDirectory(text, MAX_PATH);
    *folder = text;
  }
  if (description) {
    wchar_t text[MAX_PATH] = {};
    link->GetDescription(text, MAX_PATH);
    *description = text;
  }
  if (icon) {
    wchar_t text[MAX_PATH] = {};
    int index = -1;
    link->GetIconLocation(text, MAX_PATH, &index);
    *icon = std::wstring(text) + L"," + std::to_wstring(index);
  }
  return target;
}

std::wstring EntryValue(wchar_t const* name) {
  common::RegKey entry;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, entry.put()) !=
      ERROR_SUCCESS) {
    return L"";
  }
  return detail::read_registry_string(entry.get(), name, false);
}

// A companion stand-in started from `folder` that ignores the request to quit, ended with the guard.
Guard RefusingCompanion(fs::path const& folder) {
  ScopedVariable refuse(L"WENDRAKE_STANDIN_REFUSE", L"1");
  common::KernelHandle process = StartProgram((folder / L"Wendrake.exe").native());
  std::wstring const window_class = L"WendrakeBrokerWindow-" + common::current_user_sid();
  for (int waited = 0; !FindWindowW(window_class.c_str(), nullptr) && waited < 10000; waited += 20) Sleep(20);
  EXPECT_TRUE(FindWindowW(window_class.c_str(), nullptr));
  return Guard(process.release(), [](void* handle) {
    TerminateProcess(handle, 0);
    WaitForSingleObject(handle, 5000);
    CloseHandle(handle);
  });
}

// Changes the middle byte of `path`.
void FlipByte(std::wstring const& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x01;
  WriteBytes(path, bytes);
}

// A package folder (the installer beside a payload of stand-ins) and a machine without Wendrake,
// with the canaries in the user's local data.
class InstallTest : public ::testing::Test {
 public:
  ScratchFolder package_{L"install-package"};
  ScratchFolder others_{L"other-packages"};
  fs::path root_;
  fs::path target_;
  fs::path setup_;
  common::FileHandle held_;

  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    root_ = detail::install_root();
    target_ = root_ / kVersionW;
    Clean();
    PlantCanaries();
    MakePackage(package_.path(), InstallerOf(kVersionW));
    setup_ = fs::path(package_.path()) / L"WendrakeSetup.exe";
  }
  void TearDown() override {
    Clean();
    CoUninitialize();
  }
  void Clean() {
    RemoveTree(root_.parent_path().native());
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
    DeleteMachineKey(detail::kRunKey);
    DeleteFileW(detail::shortcut_path(false).c_str());
    DeleteFileW(detail::shortcut_path(true).c_str());
  }
  // The package as made at the start, after a row changed it.
  void RemakePackage() {
    std::wstring const link = package_ / L"Payload\\Resources\\linked";
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) HostRemoveLink(link);
    DeleteFileW((package_ / L"Payload\\Resources\\extra.txt").c_str());
    DeleteFileW((package_ / L"other.dll").c_str());
    MakePackage(package_.path(), InstallerOf(kVersionW));
  }

  BoxRun Run(std::wstring const& arguments = L"--quiet", Variables const& variables = {}) {
    std::vector<std::unique_ptr<ScopedVariable>> set;
    for (auto const& [name, value] : variables) set.push_back(std::make_unique<ScopedVariable>(name, value));
    return DriveBoxes(setup_.native(), arguments, [](Box const&, DWORD) { return IDOK; }, 120000);
  }

  // An installation made by the installer of `version`.
  fs::path InstallVersion(std::wstring const& version) {
    std::wstring const package = others_ / version;
    MakePackage(package, InstallerOf(version));
    BoxRun const run = DriveBoxes(package + L"\\WendrakeSetup.exe", L"--quiet", nullptr, 120000);
    EXPECT_EQ(run.exit_code, 0u);
    return root_ / version;
  }

  // An installed 0.1.2 with, beside its own shortcut, a legacy one of the same installation.
  fs::path InstallPrevious() {
    fs::path const folder = InstallVersion(L"0.1.2");
    MakeShortcut(detail::shortcut_path(true), folder / L"Wendrake.exe");
    return folder;
  }

  // A dump without the two install-root folders, which a failed fresh run keeps.
  std::string WithoutRootFolders(std::string dump) const {
    for (fs::path const& folder : {root_.parent_path(), root_}) {
      std::string const line = "dir|" + common::wide_to_utf8(folder.native()).value_or("?") + "|plain\n";
      if (size_t const at = dump.find(line); at != std::string::npos) dump.erase(at, line.size());
    }
    return dump;
  }

};

TEST_F(InstallTest, FreshInstallEveryWay) {
  BoxRun const run = Run(L"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.boxes.size(), 2u);
  EXPECT_EQ(run.boxes[0].title, L"言屿 · 安装");
  EXPECT_EQ(run.boxes[0].text,
            L"安装言屿 Windows 版？\n\n当前安装包没有 Windows 代码签名。安装不会更改默认键盘。\n\n"
            L"请先切换到微软拼音，并关闭正在输入的应用。");
  EXPECT_EQ(run.boxes[0].icon, static_cast<UINT>(MB_ICONINFORMATION));
  EXPECT_EQ(run.boxes[0].buttons.size(), 2u);
  EXPECT_EQ(run.boxes[1].title, L"言屿 · 下一步");
  EXPECT_EQ(run.boxes[1].text.rfind(L"安装文件和输入法注册已完成。\n\n1. 关闭安装器。", 0), 0u);

  for (wchar_t const* name : {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll", L"libsodium.dll",
                              L"Resources\\cedict.tsv", L"WendrakeSetup.exe", L"wendrake-install.marker"}) {
    EXPECT_TRUE(detail::is_plain_file(target_ / name)) << common::wide_to_utf8(name).value_or("?");
  }
  EXPECT_FALSE(detail::is_plain_file(target_ / L"wendrake-upgrade.pending"));
  EXPECT_TRUE(detail::same_path(detail::current_com_dll(), target_ / L"WendrakeIme.dll"));
  EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);
  std::string const dump = StateDump();
  std::string const autostart = "|WendrakeLearning|1|";
  EXPECT_NE(dump.find(autostart), std::string::npos);

  std::wstring folder;
  std::wstring description;
  std::wstring icon;
  EXPECT_EQ(LinkTarget(detail::shortcut_path(false), &folder, &description, &icon), (target_ / L"Wendrake.exe").native());
  EXPECT_EQ(folder, target_.native());
  EXPECT_EQ(description, L"言屿中文输入与英语学习");
  EXPECT_EQ(icon, (target_ / L"Wendrake.exe").native() + L",0");

  // The same version again is refused and changes nothing.
  BoxRun const again = Run(L"");
  EXPECT_EQ(again.exit_code, 3u);
  ASSERT_EQ(again.boxes.size(), 2u);
  EXPECT_EQ(again.boxes[1].text, kInstalledText);
  EXPECT_SAME_STATE(dump, StateDump());

  // Quietly, as the update's hand-over starts it, and from another working folder (whose Payload is
  // not the package's): the same installation each time. The shortcut's bytes hold the times of its
  // target, so it is compared by what it says.
  ScratchFolder elsewhere(L"other-working-folder");
  CreateDirectoryW((elsewhere / L"Payload").c_str(), nullptr);
  WriteText(elsewhere / L"Payload\\Wendrake.exe", "not the package's");
  struct Way {
    char const* name;
    std::function<BoxRun()> run;
    size_t boxes;
  };
  Way const ways[] = {
      {"--quiet", [&] { return Run(); }, 0},
      {"hand-over: ShellExecuteExW, no parameters, the package as working folder",
       [&] {
         SHELLEXECUTEINFOW execute{};
         execute.cbSize = sizeof execute;
         execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
         execute.lpVerb = L"open";
         execute.lpFile = setup_.c_str();
         execute.lpDirectory = package_.path().c_str();
         execute.nShow = SW_SHOWNORMAL;
         EXPECT_TRUE(ShellExecuteExW(&execute));
         return DriveStarted(common::KernelHandle(execute.hProcess), [](Box const&, DWORD) { return IDOK; }, 120000);
       },
       2},
      {"another working folder",
       [&] { return DriveBoxes(setup_.native(), L"", [](Box const&, DWORD) { return IDOK; }, 120000, elsewhere.path()); },
       2},
  };
  std::string const installed = DumpWithout(dump, detail::shortcut_path(false).native());
  for (Way const& way : ways) {
    SCOPED_TRACE(way.name);
    Clean();
    BoxRun const result = way.run();
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.boxes.size(), way.boxes);
    EXPECT_SAME_STATE(installed, DumpWithout(StateDump(), detail::shortcut_path(false).native()));
    EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), (target_ / L"Wendrake.exe").native());
  }
}

// Upgrades from installations that the installers of 0.1.2 and 0.1.3-preview.2 made.
TEST_F(InstallTest, Upgrades) {
  enum class Legacy { none, owned, foreign };
  struct Row {
    wchar_t const* from;
    Legacy legacy;
  };
  for (Row const row : {Row{L"0.1.2", Legacy::owned}, Row{L"0.1.2", Legacy::foreign}, Row{L"0.1.3-preview.2", Legacy::none}}) {
    SCOPED_TRACE(common::wide_to_utf8(row.from).value_or("?") + " legacy " + std::to_string(static_cast<int>(row.legacy)));
    fs::path const previous = InstallVersion(row.from);
    fs::path const legacy = detail::shortcut_path(true);
    if (row.legacy != Legacy::none) {
      MakeShortcut(legacy, row.legacy == Legacy::owned ? previous / L"Wendrake.exe" : fs::path(L"C:\\elsewhere\\Wendrake.exe"));
    }
    std::string const before = StateDump();
    detail::Snapshot const startup = detail::startup_snapshot();
    detail::Snapshot const legacy_before = detail::shortcut_snapshot(true);
    std::vector<uint8_t> const previous_shortcut = ReadBytes(detail::shortcut_path(false).native());

    BoxRun const run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(detail::same_path(detail::current_com_dll(), target_ / L"WendrakeIme.dll"));
    EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);
    EXPECT_EQ(EntryValue(L"InstallLocation"), target_.native());
    EXPECT_FALSE(detail::is_plain_file(target_ / L"wendrake-upgrade.pending"));
    EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), (target_ / L"Wendrake.exe").native());
    EXPECT_EQ(detail::is_plain_file(legacy), row.legacy == Legacy::foreign);
    if (row.legacy == Legacy::foreign) EXPECT_TRUE(detail::same_snapshot(detail::shortcut_snapshot(true), legacy_before));
    EXPECT_TRUE(detail::same_snapshot(detail::read_snapshot(target_ / L"wendrake-previous-startup.bin"), startup));
    EXPECT_EQ(detail::read_shortcuts(target_).current.data, previous_shortcut);
    EXPECT_EQ(detail::read_shortcuts(target_).legacy.exists, row.legacy != Legacy::none);

    // The previous folder and the user's local data are byte for byte as they were.
    std::string const after = StateDump();
    EXPECT_NE(DumpOnly(before, previous.native()), "");
    EXPECT_SAME_STATE(DumpOnly(before, previous.native()), DumpOnly(after, previous.native()));
    std::wstring const local = fs::path(detail::install_root()).root_name().native() + L"\\users";
    EXPECT_SAME_STATE(DumpOnly(before, local), DumpOnly(after, local));
    Clean();
  }
}

// The uninstaller copied into the version folder is the installer that runs: while its first box
// waits, a program of the user can neither rename its file (and put another at its path) nor write it,
// and what the folder gets is byte for byte the package's installer.
TEST_F(InstallTest, TheUninstallerIsTheRunningInstaller) {
  std::vector<uint8_t> const original = ReadBytes(setup_.native());
  std::wstring const aside = package_ / L"renamed.exe";
  bool moved = true;
  bool opened = true;
  BoxRun const run = DriveBoxes(
      setup_.native(), L"",
      [&](Box const& box, DWORD) {
        if (box.title == L"言屿 · 安装") {
          moved = MoveFileExW(setup_.c_str(), aside.c_str(), 0);
          common::FileHandle writer(CreateFileW(setup_.c_str(), GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
          opened = static_cast<bool>(writer);
        }
        return IDOK;
      },
      120000);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(opened);
  EXPECT_EQ(ReadBytes((target_ / L"WendrakeSetup.exe").native()), original);
}

TEST_F(InstallTest, RefusalsChangeNothing) {
  struct Row {
    char const* name;
    std::function<Guard(InstallTest&)> arrange;
    DWORD exit_code;
    std::wstring text;  // of the last box; "" when not checked
    Variables variables;
    bool target_made = false;  // by the row's own stand-in, left in place
  };
  fs::path const previous = root_ / L"0.1.2";
  std::wstring const payload = package_ / L"Payload";
  Row const rows[] = {
      {"the same version installed", [](InstallTest& test) { test.InstallVersion(kVersionW); return Guard(); }, 3,
       kInstalledText},
      {"a newer version installed", [](InstallTest& test) { test.InstallVersion(L"0.1.4"); return Guard(); }, 3,
       kInstalledText},
      // An owned folder that something refers to is no leftover.
      {"an owned target that the autostart value starts",
       [](InstallTest& test) {
         fs::create_directories(test.target_);
         WriteText(test.target_ / L"wendrake-install.marker", kMarker);
         common::RegKey run = CreateMachineKey(detail::kRunKey);
         detail::registry_string(run.get(), detail::kAutostartValue,
                                 L"\"" + (test.target_ / L"Wendrake.exe").native() + L"\" --background");
         return Guard();
       },
       3, L"此版本目录已经存在，不能覆盖。请保留文件并反馈当前安装或恢复状态。"},
      {"an owned target beside the installation, its upgrade record unreadable",
       [](InstallTest& test) {
         test.InstallPrevious();
         fs::create_directories(test.target_);
         WriteText(test.target_ / L"wendrake-install.marker", kMarker);
         WriteText(test.target_ / L"wendrake-upgrade.pending", "WENDRAKE-UPGRADE-1\n0.1");
         return Guard();
       },
       3,
       L"新版本目录已存在，不能覆盖。若它属于上次失败的升级，请先恢复旧版，再从完整解压包中的安装器运行 "
       L"--cleanup-failed-upgrade。清理成功后可重试安装；不要卸载旧版来绕过保护。"},
      {"a foreign target", [](InstallTest& test) { fs::create_directories(test.target_); return Guard(); }, 1,
       detail::error_message("foreign_directory")},
      {"an orphaned registration",
       [](InstallTest&) {
         common::RegKey server = CreateMachineKey(detail::com_key());
         detail::registry_string(server.get(), nullptr, L"C:\\elsewhere\\WendrakeIme.dll");
         return Guard();
       },
       1, detail::error_message("orphaned_com_registration")},
      {"a foreign shortcut",
       [](InstallTest&) {
         MakeShortcut(detail::shortcut_path(false), L"C:\\elsewhere\\Wendrake.exe");
         return Guard();
       },
       1, detail::error_message("shortcut_conflict")},
      // An operation for the restart on a path in the target (an uninstall's, by path) that the
      // installer may not take off: made now, the folder would lose that path at the restart.
      {"an operation for the restart in the target that cannot be taken off",
       [](InstallTest& test) {
         wchar_t const session_manager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
         std::wstring const pending = L"\\??\\" + (test.target_ / L"rime.dll").native() + std::wstring(3, L'\0');
         common::RegKey key = CreateMachineKey(session_manager);
         EXPECT_EQ(RegSetValueExW(key.get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                                  reinterpret_cast<BYTE const*>(pending.data()),
                                  static_cast<DWORD>(pending.size() * sizeof(wchar_t))),
                   ERROR_SUCCESS);
         Guard const value(nullptr, [session_manager](void*) {
           RegDeleteValueW(CreateMachineKey(session_manager).get(), L"PendingFileRenameOperations");
         });
         // Destroyed first: the access list comes back before the value goes.
         return Guard(std::make_shared<std::pair<Guard, std::shared_ptr<DeniedKey>>>(
             value, std::make_shared<DeniedKey>(session_manager, KEY_SET_VALUE)));
       },
       3, detail::kRestartText},
      {"a previous companion that will not quit",
       [](InstallTest& test) { return RefusingCompanion(test.InstallPrevious()); }, 5, kCompanionBusyText},
      {"the target made while the previous companion quits",
       [](InstallTest& test) {
         test.InstallPrevious();
         return Guard();
       },
       1, detail::error_message("existing_target"),
       {{standin::kQuitActions, L"in:" + previous.native() + L";mkdir:" + target_.native()}}, true},
      {"a payload without the dictionary",
       [&](InstallTest&) { DeleteFileW((payload + L"\\Resources\\cedict.tsv").c_str()); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a payload without the library",
       [&](InstallTest&) { DeleteFileW((payload + L"\\WendrakeIme.dll").c_str()); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a payload without the companion",
       [&](InstallTest&) { DeleteFileW((payload + L"\\Wendrake.exe").c_str()); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a payload without rime.dll",
       [&](InstallTest&) { DeleteFileW((payload + L"\\rime.dll").c_str()); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a payload without libsodium.dll",
       [&](InstallTest&) { DeleteFileW((payload + L"\\libsodium.dll").c_str()); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      // What the installer writes must be what its list names: a byte changed in any file, a file more
      // or less, and a list that is missing or cut short all stop the copy as an incomplete payload.
      {"a byte changed in the companion", [&](InstallTest&) { FlipByte(payload + L"\\Wendrake.exe"); return Guard(); },
       1, detail::error_message("incomplete_payload")},
      {"a byte changed in the library", [&](InstallTest&) { FlipByte(payload + L"\\WendrakeIme.dll"); return Guard(); },
       1, detail::error_message("incomplete_payload")},
      {"a byte changed in rime.dll", [&](InstallTest&) { FlipByte(payload + L"\\rime.dll"); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a byte changed in libsodium.dll", [&](InstallTest&) { FlipByte(payload + L"\\libsodium.dll"); return Guard(); },
       1, detail::error_message("incomplete_payload")},
      {"a byte changed in the dictionary",
       [&](InstallTest&) { FlipByte(payload + L"\\Resources\\cedict.tsv"); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      {"a listed file missing",
       [&](InstallTest& test) {
         WriteText(payload + L"\\Resources\\extra.txt", "listed");
         StampPackage(test.package_.path());
         DeleteFileW((payload + L"\\Resources\\extra.txt").c_str());
         return Guard();
       },
       1, detail::error_message("incomplete_payload")},
      {"a file that the list does not name",
       [&](InstallTest&) { WriteText(payload + L"\\Resources\\extra.txt", "unlisted"); return Guard(); }, 1,
       detail::error_message("incomplete_payload")},
      // The test-only installers are linked without a list, as every installer is before the package
      // build adds one.
      {"an installer without a list",
       [](InstallTest& test) {
         EXPECT_TRUE(CopyFileW(InstallerOf(L"0.1.4").c_str(), test.setup_.c_str(), FALSE));
         return Guard();
       },
       1, detail::error_message("incomplete_payload")},
      {"an installer whose list is cut short",
       [](InstallTest& test) {
         std::string const list = PayloadListOf(test.package_ / L"Payload");
         StampPayloadList(test.setup_.native(), list.substr(0, list.size() - 70));
         return Guard();
       },
       1, detail::error_message("incomplete_payload")},
      // After the run has started: the previous companion, asked to quit, puts another library in place.
      {"the library replaced while the previous companion quits",
       [&](InstallTest& test) {
         test.InstallPrevious();
         CopyFileW((payload + L"\\WendrakeIme.dll").c_str(), (test.package_ / L"other.dll").c_str(), FALSE);
         FlipByte(test.package_ / L"other.dll");
         return Guard();
       },
       1, detail::error_message("incomplete_payload"),
       {{standin::kQuitActions,
         L"in:" + previous.native() + L";move:" + (package_ / L"other.dll") + L"|" + payload + L"\\WendrakeIme.dll"}}},
      {"a link in the payload",
       [&](InstallTest& test) {
         std::wstring const outside = test.package_ / L"outside";
         CreateDirectoryW(outside.c_str(), nullptr);
         WriteText(outside + L"\\canary.txt", "canary");
         EXPECT_TRUE(HostDirectoryLink(outside, payload + L"\\Resources\\linked"));
         return Guard();
       },
       1, detail::error_message("payload_symlink")},
      {"a payload file held without read sharing",
       [&](InstallTest&) { return Guard(std::make_shared<Holder>(payload + L"\\rime.dll", L"-")); }, 1,
       detail::error_message("")},  // a file-system error: the general message
      {"an entry whose folder has no marker",
       [&](InstallTest& test) {
         fs::path const folder = test.InstallPrevious();
         DeleteFileW((folder / L"wendrake-install.marker").c_str());
         return Guard();
       },
       1, detail::error_message("invalid_previous_installation")},
      {"an entry whose version is not its folder's name",
       [](InstallTest& test) {
         detail::record_uninstall(test.InstallPrevious(), L"0.1.1");
         return Guard();
       },
       1, detail::error_message("invalid_previous_installation")},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    Guard guard = row.arrange(*this);
    std::string const before = StateDump();
    BoxRun const run = Run(L"", row.variables);
    EXPECT_EQ(run.exit_code, row.exit_code);
    ASSERT_FALSE(run.boxes.empty());
    if (!row.text.empty()) EXPECT_EQ(run.boxes.back().text, row.text);
    if (row.exit_code == 5) EXPECT_EQ(run.boxes.back().title, L"言屿 · 请稍后重试");
    std::string after = StateDump();
    if (row.target_made) {
      EXPECT_TRUE(ListFolder(target_.native()).empty());
      after = DumpWithout(after, target_.native());
    }
    EXPECT_SAME_STATE(WithoutRootFolders(before), WithoutRootFolders(after));
    guard.reset();
    if (std::wstring const canary = package_ / L"outside\\canary.txt"; GetFileAttributesW(canary.c_str()) != INVALID_FILE_ATTRIBUTES) {
      RemakePackage();
      EXPECT_TRUE(detail::is_plain_file(canary));
    }
    Clean();
    RemakePackage();
  }
}

// What an earlier run left, an owned folder that nothing refers to, goes and the install goes on. Its
// marker goes last: a folder that cannot go whole (a file held by a scanner) is still ours next time.
TEST_F(InstallTest, LeftoversOfEarlierRunsGo) {
  fs::path const part = target_ / L"Resources\\part.bin";
  auto const leave = [&] {
    fs::create_directories(part.parent_path());
    WriteText(target_ / L"wendrake-install.marker", kMarker);
    WriteText(part, "part of a payload");
    SetFileAttributesW(part.c_str(), FILE_ATTRIBUTE_READONLY);
  };
  leave();
  {
    Holder holder(part.native(), L"r");
    ASSERT_EQ(holder.state().rfind("held ", 0), 0u);
    BoxRun const held = Run(L"");
    EXPECT_EQ(held.exit_code, 1u);
    ASSERT_FALSE(held.boxes.empty());
    EXPECT_EQ(held.boxes.back().text, detail::error_message("install_cleanup"));
    EXPECT_TRUE(detail::owns_directory(target_));
  }
  EXPECT_EQ(Run().exit_code, 0u);
  EXPECT_EQ(GetFileAttributesW(part.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(EntryValue(L"InstallLocation"), target_.native());

  Clean();
  InstallPrevious();
  leave();
  EXPECT_EQ(Run().exit_code, 0u);
  EXPECT_EQ(GetFileAttributesW(part.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(EntryValue(L"DisplayVersion"), kVersionW);

  // A marker cut short right after it was created, alone in the folder, is still ours; beside anything
  // else it is not.
  Clean();
  fs::create_directories(target_);
  WriteText(target_ / L"wendrake-install.marker", "WENDRAKE-WIN");
  EXPECT_EQ(Run().exit_code, 0u);
  EXPECT_TRUE(detail::owns_directory(target_));
  Clean();
  fs::create_directories(target_);
  WriteText(target_ / L"wendrake-install.marker", "");
  WriteText(target_ / L"notes.txt", "someone else's");
  BoxRun const foreign = Run(L"");
  EXPECT_EQ(foreign.exit_code, 1u);
  ASSERT_FALSE(foreign.boxes.empty());
  EXPECT_EQ(foreign.boxes.back().text, detail::error_message("foreign_directory"));
}

// An installation whose uninstall entry went missing (a cleaning tool) is no leftover: its autostart
// value and shortcut still start its companion, so the install refuses before it undoes anything and
// the input method stays registered.
TEST_F(InstallTest, InstallationWithoutItsEntryStaysRegistered) {
  ASSERT_EQ(Run().exit_code, 0u);
  DeleteMachineKey(detail::kUninstallKey);
  std::string const before = StateDump();
  BoxRun const run = Run(L"");
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_FALSE(run.boxes.empty());
  EXPECT_EQ(run.boxes.back().text, detail::error_message("orphaned_com_registration"));
  EXPECT_SAME_STATE(before, StateDump());
}

// Program Files\Wendrake as a link: nothing is created through it.
TEST_F(InstallTest, InstallRootBehindALink) {
  std::wstring const elsewhere = package_ / L"elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  ASSERT_TRUE(HostDirectoryLink(elsewhere, root_.parent_path().native()));
  BoxRun const run = Run(L"");
  HostRemoveLink(root_.parent_path().native());
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_FALSE(run.boxes.empty());
  EXPECT_EQ(run.boxes.back().text, detail::error_message("install_root_reparse"));
  EXPECT_TRUE(ListFolder(elsewhere).empty());
}

// Every stage-two step failing, fresh and upgrade: everything outside the target is put back; a fresh
// install's target goes, an upgrade's folder is cleaned up.
TEST_F(InstallTest, StageTwoFailuresRollBack) {
  fs::path const previous = root_ / L"0.1.2";
  std::wstring const in_target = L"in:" + target_.native() + L";";
  std::wstring const stale = detail::shortcut_path(false).native() + L".install-{pid}.tmp";
  struct Row {
    char const* name;
    bool upgrade;
    std::function<Guard(InstallTest&)> arrange;
    char const* code;
    Variables variables;
    bool stale_temporary = false;  // the row's stand-in leaves "<shortcut>.install-<pid>.tmp"
  };
  auto const nothing = [](InstallTest&) { return Guard(); };
  Row const rows[] = {
      {"18 fresh, DllRegisterServer fails", false, nothing, "tsf_registration",
       {{standin::kRegisterActions, in_target + L"fail"}}},
      {"18 upgrade, DllRegisterServer fails", true, nothing, "tsf_registration",
       {{standin::kRegisterActions, in_target + L"fail"}}},
      // The copy keeps the read-only bit; the clean-up deletes such a file like any other.
      {"18 upgrade, DllRegisterServer fails, a read-only payload file", true,
       [](InstallTest& test) {
         SetFileAttributesW((test.package_ / L"Payload\\Resources\\cedict.tsv").c_str(), FILE_ATTRIBUTE_READONLY);
         return Guard();
       },
       "tsf_registration", {{standin::kRegisterActions, in_target + L"fail"}}},
      {"18 fresh, the library lacks the export", false,
       [](InstallTest& test) {
         CopyInto(InstallerBin() + L"\\no_exports\\WendrakeIme.dll", test.package_ / L"Payload\\WendrakeIme.dll");
         StampPackage(test.package_.path());
         return Guard();
       },
       "tsf_registration"},
      {"18 upgrade, the library does not load", true,
       [](InstallTest& test) {
         WriteText(test.package_ / L"Payload\\WendrakeIme.dll", "not a library");
         StampPackage(test.package_.path());
         return Guard();
       },
       "tsf_registration"},
      // Wine does not check the parent's rights when a key is created: the library stand-in makes the
      // entry beforehand and denies writing it, and lifts that when the rollback unregisters it.
      {"19 fresh, the entry cannot be written", false, nothing, "uninstall_registry",
       {{standin::kRegisterActions, in_target + L"create-key:" + detail::kUninstallKey + L";deny-key:" + detail::kUninstallKey},
        {standin::kUnregisterActions, in_target + L"undeny-key:" + detail::kUninstallKey}}},
      {"19 upgrade, the entry cannot be written", true, nothing, "uninstall_registry",
       {{standin::kRegisterActions, in_target + L"deny-key:" + detail::kUninstallKey + L";in:" + previous.native() +
                                        L";undeny-key:" + detail::kUninstallKey}}},
      {"20 fresh, Run key denied", false,
       [](InstallTest&) {
         CreateMachineKey(detail::kRunKey);
         return Guard(std::make_shared<DeniedKey>(detail::kRunKey, KEY_SET_VALUE));
       },
       "startup_registry"},
      {"20 upgrade, Run key denied", true,
       [](InstallTest&) { return Guard(std::make_shared<DeniedKey>(detail::kRunKey, KEY_SET_VALUE)); },
       "startup_registry"},
      {"21 fresh, a stale .install- file", false, nothing, "shortcut_save",
       {{standin::kRegisterActions, in_target + L"create:" + stale}}, true},
      {"21 upgrade, a stale .install- file", true, nothing, "shortcut_save",
       {{standin::kRegisterActions, in_target + L"create:" + stale}}, true},
      {"22 upgrade, the legacy shortcut is held", true,
       [](InstallTest&) { return Guard(std::make_shared<Holder>(detail::shortcut_path(true).native(), L"r")); },
       "legacy_shortcut_remove"},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.upgrade) InstallPrevious();
    std::string const before = StateDump();
    BoxRun run;
    {
      Guard const guard = row.arrange(*this);
      run = Run(L"", row.variables);
    }
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message(row.code));
    if (row.stale_temporary) {
      std::wstring const left = detail::shortcut_path(false).native() + L".install-" + std::to_wstring(run.process_id) + L".tmp";
      EXPECT_TRUE(DeleteFileW(left.c_str()));
    }
    std::string const after = StateDump();
    EXPECT_SAME_STATE(row.upgrade ? before : WithoutRootFolders(before), row.upgrade ? after : WithoutRootFolders(after));
    Clean();
    RemakePackage();
  }
}

// Rollbacks that cannot put everything back: what the user changed meanwhile stays untouched, and
// what a later recovery needs is kept.
TEST_F(InstallTest, RollbacksThatEndOtherwise) {
  fs::path const previous = root_ / L"0.1.2";
  fs::path const pending = target_ / L"wendrake-upgrade.pending";
  std::wstring const in_target = L"in:" + target_.native() + L";";
  std::wstring const elsewhere = L"C:\\elsewhere\\Wendrake.exe";
  std::wstring const user_shortcut = in_target + L"link:" + detail::shortcut_path(false).native() + L"|" + elsewhere;
  struct Row {
    char const* name;
    bool upgrade;
    Variables variables;
    std::function<Guard()> arrange;
    char const* code;
    std::function<void(std::string const& before)> check;
  };
  auto const recovery_kept = [&](std::string const&) {
    EXPECT_TRUE(detail::is_plain_file(pending));
    for (wchar_t const* name : detail::kSnapshotFiles) EXPECT_TRUE(detail::is_plain_file(target_ / name));
  };
  auto const entry_names_target = [&](std::string const&) {
    EXPECT_EQ(EntryValue(L"InstallLocation"), target_.native());
    EXPECT_TRUE(detail::is_plain_file(target_ / L"WendrakeSetup.exe"));
  };
  auto const all_but_target_restored = [&](std::string const& before) {
    EXPECT_SAME_STATE(before, DumpWithout(StateDump(), target_.native()));
    EXPECT_TRUE(detail::is_plain_file(target_ / L"wendrake-install.marker"));
  };
  Row const rows[] = {
      {"fresh, the user makes a shortcut before step 21", false, {{standin::kRegisterActions, user_shortcut}}, nullptr,
       "rollback_registration",
       [&](std::string const& before) {
         EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), elsewhere);
         entry_names_target(before);
       }},
      {"upgrade, the user edits the shortcut before step 21", true, {{standin::kRegisterActions, user_shortcut}}, nullptr,
       "upgrade_rollback",
       [&](std::string const& before) {
         EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), elsewhere);
         recovery_kept(before);
       }},
      {"upgrade, the user changes the legacy shortcut before step 22", true,
       {{standin::kRegisterActions, in_target + L"link:" + detail::shortcut_path(true).native() + L"|" + elsewhere}},
       nullptr, "upgrade_rollback",
       [&](std::string const& before) {
         EXPECT_EQ(LinkTarget(detail::shortcut_path(true)), elsewhere);
         EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), (previous / L"Wendrake.exe").native());
         recovery_kept(before);
       }},
      {"upgrade, the record is held at the commit", true, {{standin::kRegisterActions, in_target + L"hold:" + pending.native()}},
       nullptr, "upgrade_cleanup",
       [&](std::string const& before) {
         all_but_target_restored(before);
         EXPECT_TRUE(detail::is_plain_file(pending));
       }},
      {"upgrade, the record is deleted before the commit", true,
       {{standin::kRegisterActions, in_target + L"delete:" + pending.native()}}, nullptr, "upgrade_cleanup",
       [&](std::string const& before) {
         // No record to begin the clean-up from: the folder stays for the failed-upgrade clean-up.
         all_but_target_restored(before);
         EXPECT_FALSE(detail::is_plain_file(pending));
       }},
      {"upgrade, the Run key refuses and 0.1.2 no longer registers", true,
       {{standin::kRegisterActions, L"in:" + previous.native() + L";fail"}},
       [] { return Guard(std::make_shared<DeniedKey>(detail::kRunKey, KEY_SET_VALUE)); }, "upgrade_rollback",
       recovery_kept},
      {"fresh, the library neither registers nor unregisters", false,
       {{L"WENDRAKE_STANDIN_REGISTER_HRESULT", L"80004005"}}, nullptr, "rollback_registration", entry_names_target},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.upgrade) InstallPrevious();
    std::string const before = StateDump();
    {
      Guard const guard = row.arrange ? row.arrange() : Guard();
      BoxRun const run = Run(L"", row.variables);
      EXPECT_EQ(run.exit_code, 1u);
      ASSERT_FALSE(run.boxes.empty());
      EXPECT_EQ(run.boxes.back().text, detail::error_message(row.code));
    }
    row.check(before);
    Clean();
  }
}

// The real input method: its DllUnregisterServer reports failure under Wine (it removes its class key
// but returns an error), so a fresh rollback cannot count the registration as undone and ends in
// "rollback_registration" with the entry naming the target.
TEST_F(InstallTest, RealInputMethodRollbackUnderWine) {
  CopyInto(ProgramDirectory() + L"\\..\\..\\bin\\WendrakeIme.dll", package_ / L"Payload\\WendrakeIme.dll");
  StampPackage(package_.path());
  CreateMachineKey(detail::kRunKey);
  {
    DeniedKey denied(detail::kRunKey, KEY_SET_VALUE);
    BoxRun const run = Run(L"");
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message("rollback_registration"));
  }
  EXPECT_EQ(detail::current_com_dll(), fs::path());
  EXPECT_EQ(EntryValue(L"InstallLocation"), target_.native());
}

}  // namespace
}  // namespace wendrake::testing::setup
