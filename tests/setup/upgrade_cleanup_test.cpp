// Clean-up of a failed upgrade's folder: what must hold before anything goes, links, control files,
// a resumed run and a file that cannot be deleted yet.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "setup/files.h"
#include "setup/layout.h"
#include "setup/registry.h"
#include "setup/snapshots.h"
#include "setup/upgrade_cleanup.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;

// Tests detail::cleanup_inactive_upgrade against a fixture that builds a 0.1.2 folder, registered
// through its uninstall entry and COM server value, beside a 0.1.3 folder left by a failed
// upgrade, which holds payload, control records and snapshots of the present startup, shortcut and
// brand state. Each test either expects the 0.1.3 folder gone or, through Untouched, expects its
// payload kept and no cleanup-ready record written. PendingRenames tells whether anything was
// handed to the restart. One test copies this program into the folder and runs the
// UpgradeCleanupChild case from there, naming the folder in an environment variable.
wchar_t const kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Reports true only when the Session Manager key opens and holds a PendingFileRenameOperations
// value; a key that cannot be opened counts as nothing pending.
bool PendingRenames() {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  return RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

// 0.1.2 registered, and the folder of a failed upgrade to 0.1.3 with its payload, records and the
// snapshots of the present state.
class UpgradeCleanupTest : public ::testing::Test {
 protected:
  // Holds what must lie outside the install root, such as a link's target, so that RemoveTree in
  // TearDown never reaches it.
  ScratchFolder scratch_{L"upgrade-cleanup"};
  fs::path root_;
  fs::path old_;
  fs::path dir_;
  detail::PreviousInstall previous_;

  // The stale-root assertion stops a run from building on another test's leftovers, and previous_
  // repeats exactly what was registered, so that the clean-up's comparison with the machine state
  // matches unless a row changes it.
  void SetUp() override {
    root_ = detail::install_root();
    ASSERT_EQ(GetFileAttributesW(root_.parent_path().c_str()), INVALID_FILE_ATTRIBUTES) << "stale install root";
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
    old_ = Folder(L"0.1.2");
    dir_ = Folder(L"0.1.3");
    detail::record_uninstall(old_, L"0.1.2");
    common::RegKey server = CreateMachineKey(detail::com_key());
    detail::registry_string(server.get(), nullptr, (old_ / L"WendrakeIme.dll").native());
    previous_ = {true, old_, old_ / L"WendrakeIme.dll", L"0.1.2"};

    fs::create_directories(dir_ / L"data" / L"deep");
    WriteText(dir_ / L"data" / L"deep" / L"words.txt", "w");
    WriteText(dir_ / L"data" / L"wendrake-upgrade.pending", "a control name in a subfolder is payload");
    WriteText(dir_ / L"wendrake-upgrade.pending", "record");
    // The snapshots are written after the registration so that they describe the state as it
    // stands; entries 3 to 5 take the three brand snapshots in order.
    detail::write_snapshot(dir_ / detail::kSnapshotFiles[0], detail::startup_snapshot());
    detail::write_snapshot(dir_ / detail::kSnapshotFiles[1], detail::shortcut_snapshot(false));
    detail::write_snapshot(dir_ / detail::kSnapshotFiles[2], detail::shortcut_snapshot(true));
    detail::BrandSnapshots const brand = detail::brand_snapshots();
    for (size_t i = 0; i < 3; ++i) detail::write_snapshot(dir_ / detail::kSnapshotFiles[3 + i], brand[i]);
  }
  void TearDown() override {
    fs::path const link = dir_ / L"data" / L"link";
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) HostRemoveLink(link.native());
    RemoveTree(root_.parent_path());
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
  }

  fs::path Folder(std::wstring const& version) {
    fs::path const folder = root_ / version;
    fs::create_directories(folder);
    WriteText(folder / L"wendrake-install.marker", kMarker);
    CopyInto(StandIn(L"Wendrake.exe"), (folder / L"Wendrake.exe").native());
    WriteText(folder / L"WendrakeSetup.exe", "x");
    WriteText(folder / L"WendrakeIme.dll", "x");
    return folder;
  }
  // A refused run must leave the nested payload and the executable in place and must not have
  // written the cleanup-ready record.
  bool Untouched() const {
    return detail::is_plain_file(dir_ / L"data" / L"deep" / L"words.txt") &&
           detail::is_plain_file(dir_ / L"Wendrake.exe") && !detail::is_plain_file(dir_ / L"wendrake-upgrade-cleanup.ready");
  }
};

TEST_F(UpgradeCleanupTest, RemovesTheFolderAndResumes) {
  // Interrupted after the payload and the records went: the cleanup-ready record alone lets it finish.
  WriteText(dir_ / L"wendrake-upgrade-cleanup.ready", "record");
  // With the snapshots gone the run cannot compare against them, so only the ready record can let
  // the folder go.
  for (wchar_t const* name : detail::kSnapshotFiles) DeleteFileW((dir_ / name).c_str());
  EXPECT_TRUE(detail::cleanup_inactive_upgrade(dir_, previous_));
  EXPECT_EQ(GetFileAttributesW(dir_.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ListFolder(root_.native()), std::vector<std::wstring>{L"0.1.2"});
  // The four entries Folder wrote into 0.1.2 are still there.
  EXPECT_EQ(ListFolder(old_.native()).size(), 4u);
}

TEST_F(UpgradeCleanupTest, RemovesTheFolderWhenTheStateIsBack) {
  EXPECT_TRUE(detail::cleanup_inactive_upgrade(dir_, previous_));
  EXPECT_EQ(GetFileAttributesW(dir_.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(detail::owned_version_directory(old_, root_, L"0.1.2"));
}

TEST_F(UpgradeCleanupTest, RefusesBeforeDeletingAnything) {
  struct Row {
    char const* name;
    detail::PreviousInstall previous;
  };
  // Each row differs from previous_ in one field; "0.1.02" names the same number as "0.1.2" in
  // other text, and is still refused.
  detail::PreviousInstall other_library = previous_;
  other_library.com_dll = old_ / L"WendrakeIme-other.dll";
  detail::PreviousInstall other_version = previous_;
  other_version.version = L"0.1.02";
  // A previous install that points at the folder being cleaned up.
  detail::PreviousInstall itself = {true, dir_, dir_ / L"WendrakeIme.dll", L"0.1.3"};
  Row const rows[] = {
      {"another library", other_library},
      {"another version text", other_version},
      {"the folder itself", itself},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(detail::cleanup_inactive_upgrade(dir_, row.previous));
    EXPECT_TRUE(Untouched());
  }

  // The autostart value is not what it was before the upgrade.
  {
    common::RegKey run = CreateMachineKey(detail::kRunKey);
    // An autostart value other than the one the snapshot recorded is enough to refuse.
    detail::registry_string(run.get(), detail::kAutostartValue, L"\"C:\\x\\Wendrake.exe\"");
  }
  EXPECT_FALSE(detail::cleanup_inactive_upgrade(dir_, previous_));
  EXPECT_TRUE(Untouched());
  DeleteMachineKey(detail::kRunKey);

  // A link anywhere in the folder: nothing goes, and never what it points at.
  std::wstring const outside = scratch_ / L"outside";
  CreateDirectoryW(outside.c_str(), nullptr);
  WriteText(outside + L"\\canary.txt", "canary");
  // The link sits two levels down, under data, so the refusal covers links below the top of the
  // folder.
  ASSERT_TRUE(HostDirectoryLink(outside, (dir_ / L"data" / L"link").native()));
  EXPECT_FALSE(detail::cleanup_inactive_upgrade(dir_, previous_));
  EXPECT_TRUE(Untouched());
  EXPECT_TRUE(detail::is_plain_file(outside + L"\\canary.txt"));
}

TEST_F(UpgradeCleanupTest, HeldFileWaitsForItsRelease) {
  ASSERT_FALSE(PendingRenames());
  {
    // Sharing read only, without delete sharing: the file cannot go while this handle is open, and
    // the run must fail without scheduling it for the restart.
    common::FileHandle held(CreateFileW((dir_ / L"data" / L"deep" / L"words.txt").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    EXPECT_FALSE(detail::cleanup_inactive_upgrade(dir_, previous_));
    EXPECT_TRUE(detail::is_plain_file(dir_ / L"data" / L"deep" / L"words.txt"));
    EXPECT_FALSE(PendingRenames());
  }
  // Once the handle closes at the end of the block, the same call removes the whole folder.
  EXPECT_TRUE(detail::cleanup_inactive_upgrade(dir_, previous_));
  EXPECT_EQ(GetFileAttributesW(dir_.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Run from inside the folder (a copy of this test program started there runs the child below): it
// refuses, and nothing is deleted.
TEST_F(UpgradeCleanupTest, RefusesWhenRunFromInside) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  fs::path const inside = dir_ / L"cleanup_from_inside.exe";
  CopyInto(self, inside.native());
  // The copy runs only the child case, which finds the folder in WENDRAKE_CLEANUP_FOLDER; its
  // success and the file checks show the refusal deleted nothing, not even the running copy.
  ProgramRun const run = RunProgram(inside.native(), L"--gtest_filter=UpgradeCleanupChild.*",
                                    {{L"WENDRAKE_CLEANUP_FOLDER", dir_.native()}});
  EXPECT_EQ(run.exitCode, 0u) << run.out;
  EXPECT_NE(run.out.find("[       OK ] UpgradeCleanupChild.FromInside"), std::string::npos) << run.out;
  EXPECT_TRUE(Untouched());
  EXPECT_TRUE(detail::is_plain_file(dir_ / L"wendrake-upgrade.pending"));
  EXPECT_TRUE(detail::is_plain_file(inside));
}

TEST(UpgradeCleanupChild, FromInside) {
  wchar_t folder[MAX_PATH];
  DWORD const length = GetEnvironmentVariableW(L"WENDRAKE_CLEANUP_FOLDER", folder, MAX_PATH);
  // A length of zero means the variable is absent, and a length of MAX_PATH or more means it did
  // not fit the buffer; in either case the case skips.
  if (length == 0 || length >= MAX_PATH) GTEST_SKIP() << "started by RefusesWhenRunFromInside only";
  // The previous install is read from the machine here, as a real run would read it, rather than
  // taken from a fixture.
  EXPECT_FALSE(detail::cleanup_inactive_upgrade(std::wstring(folder, length), detail::previous_install(detail::install_root())));
}

}  // namespace
}  // namespace wendrake::testing::setup
