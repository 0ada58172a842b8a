// The real installer, run from a package folder with stand-ins as payload: a fresh install, an
// upgrade from 0.1.2, refusals that change nothing, and stage-two failures that are rolled back.
// Each case compares a dump of everything the installer may touch before and after.

#include <gtest/gtest.h>

#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/remove_tree.h"
#include "ime/com_ptr.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;

std::wstring Hex(std::vector<uint8_t> const& bytes) {
  std::string text;
  common::append_lower_hex(text, bytes.data(), bytes.size());
  return std::wstring(text.begin(), text.end());
}

void DumpKey(HKEY root, std::wstring const& subkey, std::vector<std::wstring>& lines) {
  common::RegKey key;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    DWORD name_length = 512;
    DWORD type = 0;
    BYTE data[8192];
    DWORD size = sizeof data;
    if (RegEnumValueW(key.get(), i, name, &name_length, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    lines.push_back(subkey + L"|" + name + L"|" + std::to_wstring(type) + L"|" +
                    Hex(std::vector<uint8_t>(data, data + size)));
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    DWORD name_length = 512;
    if (RegEnumKeyExW(key.get(), i, name, &name_length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DumpKey(root, subkey + L"\\" + name, lines);
  }
}

// Sorted lines for every value, file and folder the installer may change.
std::vector<std::wstring> Dump() {
  std::vector<std::wstring> lines;
  DumpKey(HKEY_LOCAL_MACHINE, detail::kUninstallKey, lines);
  DumpKey(HKEY_LOCAL_MACHINE, kClassKey, lines);
  common::RegKey run;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kRunKey, 0, KEY_READ | KEY_WOW64_64KEY, run.put()) == ERROR_SUCCESS) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegQueryValueExW(run.get(), detail::kAutostartValue, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
        ERROR_SUCCESS) {
      std::wstring text(value, size / 2);
      if (!text.empty() && text.back() == L'\0') text.pop_back();
      lines.push_back(L"run|" + text);
    }
  }
  fs::path const wendrake = detail::install_root().parent_path();
  if (GetFileAttributesW(wendrake.c_str()) != INVALID_FILE_ATTRIBUTES) {
    for (common::TreeEntry const& entry : common::walk_tree(wendrake.native())) {
      bool const folder = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
      bool const link = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
      std::wstring line = entry.path + (folder ? L"|dir" : L"|file") + (link ? L"|link" : L"");
      if (!folder && !link) line += L"|" + std::to_wstring(std::hash<std::string>{}([&] {
        std::vector<uint8_t> const bytes = ReadBytes(entry.path);
        return std::string(bytes.begin(), bytes.end());
      }()));
      lines.push_back(line);
    }
  }
  fs::path const programs = detail::shortcut_path(false).parent_path();
  for (std::wstring const& name : ListFolder(programs.native())) {
    if (name.rfind(L"言屿", 0) != 0) continue;
    lines.push_back(L"menu|" + name + L"|" + Hex(ReadBytes((programs / name).native())));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::wstring Diff(std::vector<std::wstring> const& before, std::vector<std::wstring> const& after) {
  std::wstring text;
  for (std::wstring const& line : before) {
    if (std::find(after.begin(), after.end(), line) == after.end()) text += L"\n- " + line.substr(0, 200);
  }
  for (std::wstring const& line : after) {
    if (std::find(before.begin(), before.end(), line) == before.end()) text += L"\n+ " + line.substr(0, 200);
  }
  return text;
}

#define EXPECT_SAME_STATE(before, after) \
  EXPECT_TRUE((before) == (after)) << common::wide_to_utf8(Diff(before, after)).value_or("?")

std::wstring LinkTarget(fs::path const& shortcut, std::wstring* folder = nullptr, std::wstring* description = nullptr,
                        std::wstring* icon = nullptr) {
  ime::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return L"";
  }
  ime::ComPtr<IPersistFile> file = link.try_query<IPersistFile>();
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

// A package folder (the installer beside a payload of stand-ins) and a machine without Wendrake.
class InstallTest : public ::testing::Test {
 public:
  ScratchFolder package_{L"install-package"};
  fs::path root_;
  fs::path target_;
  fs::path setup_;
  common::FileHandle held_;

  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    root_ = detail::install_root();
    target_ = root_ / L"0.1.3";
    Clean();
    setup_ = fs::path(package_.path()) / L"WendrakeSetup.exe";
    CopyInto(InstallerBin() + L"\\WendrakeSetup.exe", setup_.native());
    fs::path const payload = fs::path(package_.path()) / L"Payload";
    fs::create_directories(payload / L"Resources");
    for (wchar_t const* name : {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll", L"libsodium.dll"}) {
      CopyInto(StandIn(name), (payload / name).native());
    }
    WriteText(payload / L"Resources" / L"cedict.tsv", "你好\thello\n");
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

  BoxRun Run(std::wstring const& arguments = L"--quiet") {
    return DriveBoxes(setup_.native(), arguments, [](Box const&, DWORD) { return IDOK; }, 120000);
  }

  // An installed 0.1.2: its folder, registration, entry, autostart value and both shortcuts.
  fs::path InstallPrevious() {
    fs::path const folder = root_ / L"0.1.2";
    fs::create_directories(folder);
    WriteText(folder / L"wendrake-install.marker", kMarker);
    CopyInto(StandIn(L"Wendrake.exe"), (folder / L"Wendrake.exe").native());
    CopyInto(StandIn(L"WendrakeIme.dll"), (folder / L"WendrakeIme.dll").native());
    WriteText(folder / L"WendrakeSetup.exe", "0.1.2 installer");
    EXPECT_TRUE(detail::register_dll(folder / L"WendrakeIme.dll", false));
    detail::record_uninstall(folder, L"0.1.2");
    common::RegKey run = CreateMachineKey(detail::kRunKey);
    detail::registry_string(run.get(), detail::kAutostartValue, L"\"" + (folder / L"Wendrake.exe").native() + L"\" --background");
    MakeShortcut(detail::shortcut_path(false), folder / L"Wendrake.exe");
    MakeShortcut(detail::shortcut_path(true), folder / L"Wendrake.exe");
    return folder;
  }
};

TEST_F(InstallTest, FreshInstallWithItsBoxes) {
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
  common::RegKey entry;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, entry.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(detail::read_registry_string(entry.get(), L"DisplayVersion", false), L"0.1.3");
  std::vector<std::wstring> const dump = Dump();
  EXPECT_NE(std::find(dump.begin(), dump.end(), L"run|\"" + (target_ / L"Wendrake.exe").native() + L"\" --background"),
            dump.end());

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
  EXPECT_EQ(again.boxes[1].text, L"当前已安装此版本或更高版本。安装器不会覆盖现有目录或降级。");
  EXPECT_SAME_STATE(dump, Dump());
}

TEST_F(InstallTest, UpgradeFromThePreviousVersion) {
  fs::path const previous = InstallPrevious();
  fs::path const legacy = detail::shortcut_path(true);
  std::vector<std::wstring> const before = Dump();
  detail::Snapshot const startup = detail::startup_snapshot();
  std::vector<uint8_t> const previous_shortcut = ReadBytes(detail::shortcut_path(false).native());

  BoxRun const run = Run();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_TRUE(detail::same_path(detail::current_com_dll(), target_ / L"WendrakeIme.dll"));
  EXPECT_FALSE(detail::is_plain_file(target_ / L"wendrake-upgrade.pending"));
  EXPECT_FALSE(detail::is_plain_file(legacy));
  EXPECT_EQ(LinkTarget(detail::shortcut_path(false)), (target_ / L"Wendrake.exe").native());
  EXPECT_TRUE(detail::same_snapshot(detail::read_snapshot(target_ / L"wendrake-previous-startup.bin"), startup));
  EXPECT_EQ(detail::read_shortcuts(target_).current.data, previous_shortcut);
  EXPECT_TRUE(detail::read_shortcuts(target_).legacy.exists);

  // The previous folder is byte for byte as it was.
  std::vector<std::wstring> old_before;
  std::vector<std::wstring> old_after;
  std::vector<std::wstring> const after = Dump();
  for (std::wstring const& line : before) {
    if (line.rfind(previous.native() + L"\\", 0) == 0) old_before.push_back(line);
  }
  for (std::wstring const& line : after) {
    if (line.rfind(previous.native() + L"\\", 0) == 0) old_after.push_back(line);
  }
  EXPECT_EQ(old_before.size(), 4u);
  EXPECT_SAME_STATE(old_before, old_after);
}

TEST_F(InstallTest, RefusalsChangeNothing) {
  struct Row {
    char const* name;
    std::function<void(InstallTest&)> arrange;
    DWORD exit_code;
  };
  Row const rows[] = {
      {"a newer version installed",
       [](InstallTest& test) {
         fs::path const folder = test.InstallPrevious();
         fs::path const newer = test.root_ / L"0.1.4";
         fs::rename(folder, newer);
         DeleteFileW(detail::shortcut_path(false).c_str());
         DeleteFileW(detail::shortcut_path(true).c_str());
         detail::record_uninstall(newer, L"0.1.4");
         EXPECT_TRUE(detail::register_dll(newer / L"WendrakeIme.dll", false));
       },
       3},
      {"an owned target without registration",
       [](InstallTest& test) {
         fs::create_directories(test.target_);
         WriteText(test.target_ / L"wendrake-install.marker", kMarker);
       },
       3},
      {"a foreign target", [](InstallTest& test) { fs::create_directories(test.target_); }, 1},
      {"an orphaned registration",
       [](InstallTest&) {
         common::RegKey server = CreateMachineKey(detail::com_key());
         detail::registry_string(server.get(), nullptr, L"C:\\elsewhere\\WendrakeIme.dll");
       },
       1},
      {"a foreign shortcut",
       [](InstallTest&) { MakeShortcut(detail::shortcut_path(false), L"C:\\elsewhere\\Wendrake.exe"); }, 1},
      {"a payload without the dictionary",
       [](InstallTest& test) { DeleteFileW((test.package_ / L"Payload\\Resources\\cedict.tsv").c_str()); }, 1},
      {"a payload without the library",
       [](InstallTest& test) { DeleteFileW((test.package_ / L"Payload\\WendrakeIme.dll").c_str()); }, 1},
      {"a payload without the companion",
       [](InstallTest& test) { DeleteFileW((test.package_ / L"Payload\\Wendrake.exe").c_str()); }, 1},
      {"a payload without rime.dll",
       [](InstallTest& test) { DeleteFileW((test.package_ / L"Payload\\rime.dll").c_str()); }, 1},
      {"a payload without libsodium.dll",
       [](InstallTest& test) { DeleteFileW((test.package_ / L"Payload\\libsodium.dll").c_str()); }, 1},
      {"a link in the payload",
       [](InstallTest& test) {
         std::wstring const outside = test.package_ / L"outside";
         CreateDirectoryW(outside.c_str(), nullptr);
         WriteText(outside + L"\\canary.txt", "canary");
         ASSERT_TRUE(HostDirectoryLink(outside, test.package_ / L"Payload\\Resources\\linked"));
       },
       1},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*this);
    std::vector<std::wstring> before = Dump();
    BoxRun const run = Run();
    EXPECT_EQ(run.exit_code, row.exit_code);
    std::vector<std::wstring> after = Dump();
    // A failure in stage one keeps the two install-root folders it made.
    std::erase_if(after, [&](std::wstring const& line) {
      return line.rfind(root_.parent_path().native() + L"|", 0) == 0 || line.rfind(root_.native() + L"|", 0) == 0;
    });
    std::erase_if(before, [&](std::wstring const& line) {
      return line.rfind(root_.parent_path().native() + L"|", 0) == 0 || line.rfind(root_.native() + L"|", 0) == 0;
    });
    EXPECT_SAME_STATE(before, after);
    Clean();
    std::wstring const link = package_ / L"Payload\\Resources\\linked";
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
      HostRemoveLink(link);
      EXPECT_TRUE(detail::is_plain_file(package_ / L"outside\\canary.txt"));
    }
    WriteText(package_ / L"Payload\\Resources\\cedict.tsv", "你好\thello\n");
    for (wchar_t const* name : {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll", L"libsodium.dll"}) {
      CopyInto(StandIn(name), package_ / (std::wstring(L"Payload\\") + name));
    }
  }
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

// Stage-two failures: everything outside the target is put back; a fresh install's target goes,
// an upgrade's folder is cleaned up.
TEST_F(InstallTest, StageTwoFailuresRollBack) {
  struct Row {
    char const* name;
    bool upgrade;
    std::function<std::unique_ptr<DeniedKey>()> fault;  // none: the new library's DllRegisterServer fails
  };
  Row const rows[] = {
      {"fresh, DllRegisterServer fails", false, nullptr},
      {"upgrade, DllRegisterServer fails", true, nullptr},
      {"fresh, Run key denied", false,
       [] {
         CreateMachineKey(detail::kRunKey);
         return std::make_unique<DeniedKey>(detail::kRunKey, KEY_SET_VALUE);
       }},
      {"upgrade, Run key denied", true, [] { return std::make_unique<DeniedKey>(detail::kRunKey, KEY_SET_VALUE); }},
      {"fresh, the library lacks the export", false,
       [this] {
         CopyInto(InstallerBin() + L"\\no_exports\\WendrakeIme.dll", package_ / L"Payload\\WendrakeIme.dll");
         return nullptr;
       }},
      {"upgrade, the library does not load", true,
       [this] {
         WriteText(package_ / L"Payload\\WendrakeIme.dll", "not a library");
         return nullptr;
       }},
      {"upgrade, the legacy shortcut is held", true,
       [this] {
         held_ = common::FileHandle(CreateFileW(detail::shortcut_path(true).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
         EXPECT_TRUE(held_);
         return nullptr;
       }},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.upgrade) InstallPrevious();
    std::vector<std::wstring> const before = Dump();
    {
      std::unique_ptr<DeniedKey> denied;
      std::unique_ptr<ScopedVariable> failing;
      if (row.fault) {
        denied = row.fault();
      }
      if (!row.fault) {
        // The previous library registers; only the new one fails: it lies in the target.
        failing = std::make_unique<ScopedVariable>(L"WENDRAKE_STANDIN_FAIL_IN", target_.native());
      }
      BoxRun const run = Run();
      EXPECT_EQ(run.exit_code, 1u);
      held_.reset();
    }
    CopyInto(StandIn(L"WendrakeIme.dll"), package_ / L"Payload\\WendrakeIme.dll");
    std::vector<std::wstring> after = Dump();
    if (!row.upgrade) {
      std::erase_if(after, [&](std::wstring const& line) {
        return line == root_.parent_path().native() + L"|dir" || line == root_.native() + L"|dir";
      });
    }
    EXPECT_SAME_STATE(before, after);
    Clean();
  }
}

// Rollbacks that cannot put everything back keep what a later recovery needs.
TEST_F(InstallTest, RollbacksThatCannotFinish) {
  // Upgrade: the Run key refuses the new value, and the previous library no longer registers.
  fs::path const previous = InstallPrevious();
  {
    DeniedKey denied(detail::kRunKey, KEY_SET_VALUE);
    ScopedVariable failing(L"WENDRAKE_STANDIN_FAIL_IN", previous.native());
    BoxRun const run = Run(L"");
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message("upgrade_rollback"));
  }
  EXPECT_TRUE(detail::is_plain_file(target_ / L"wendrake-upgrade.pending"));
  for (wchar_t const* name : detail::kSnapshotFiles) EXPECT_TRUE(detail::is_plain_file(target_ / name));
  Clean();

  // Fresh: the new library neither registers nor unregisters; the entry then names the target.
  {
    ScopedVariable failing(L"WENDRAKE_STANDIN_REGISTER_HRESULT", L"80004005");
    BoxRun const run = Run(L"");
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message("rollback_registration"));
  }
  common::RegKey entry;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, entry.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(detail::read_registry_string(entry.get(), L"InstallLocation", false), target_.native());
  EXPECT_TRUE(detail::is_plain_file(target_ / L"WendrakeSetup.exe"));
  Clean();

  // Upgrade: the record is gone at the commit. Everything is restored, but the clean-up has no record
  // to begin from and leaves the folder.
  InstallPrevious();
  std::vector<std::wstring> const before = Dump();
  {
    ScopedVariable deleting(L"WENDRAKE_STANDIN_DELETE", (target_ / L"wendrake-upgrade.pending").native());
    BoxRun const run = Run(L"");
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message("upgrade_cleanup"));
  }
  std::vector<std::wstring> after = Dump();
  std::erase_if(after, [&](std::wstring const& line) { return line.rfind(target_.native(), 0) == 0; });
  EXPECT_SAME_STATE(before, after);
  EXPECT_TRUE(detail::is_plain_file(target_ / L"wendrake-install.marker"));
  EXPECT_FALSE(detail::is_plain_file(target_ / L"wendrake-upgrade.pending"));
}

// The real input method: its DllUnregisterServer reports failure under Wine (it removes its class key
// but returns an error), so a fresh rollback cannot count the registration as undone and ends in
// "rollback_registration" with the entry naming the target.
TEST_F(InstallTest, RealInputMethodRollbackUnderWine) {
  CopyInto(ProgramDirectory() + L"\\..\\..\\bin\\WendrakeIme.dll", package_ / L"Payload\\WendrakeIme.dll");
  CreateMachineKey(detail::kRunKey);
  {
    DeniedKey denied(detail::kRunKey, KEY_SET_VALUE);
    BoxRun const run = Run(L"");
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.back().text, detail::error_message("rollback_registration"));
  }
  EXPECT_EQ(detail::current_com_dll(), fs::path());
  common::RegKey entry;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, entry.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(detail::read_registry_string(entry.get(), L"InstallLocation", false), target_.native());
}

}  // namespace
}  // namespace wendrake::testing::setup
