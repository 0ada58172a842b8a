// The installer tests' own tools: the state dump (program and library give the same bytes and see
// each area), the holder's share modes, and the installers of other versions.

#include <gtest/gtest.h>

#include <string>

#include "setup/files.h"
#include "setup/registry.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/state_dump.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;

constexpr wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";

bool Contains(std::string const& dump, std::string const& part) { return dump.find(part) != std::string::npos; }

TEST(StateDumpTest, ProgramAndLibraryAgreeAndSeeEachArea) {
  ScratchFolder scratch(L"state-dump");
  ASSERT_EQ(RunProgram(InstallerFile(L"setup_state_dump.exe"), L"--canaries").exitCode, 0u);
  std::string const before = StateDump();
  EXPECT_TRUE(Contains(before, "\\Wendrake\\canary.txt|plain|43|")) << before;
  EXPECT_TRUE(Contains(before, "\\Wendrake\\言屿\\收藏.bin|plain|4|")) << before;

  std::wstring const output = scratch / L"dump.txt";
  ProgramRun const run = RunProgram(InstallerFile(L"setup_state_dump.exe"), L"\"" + output + L"\"");
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  std::vector<uint8_t> const written = ReadBytes(output);
  EXPECT_EQ(std::string(written.begin(), written.end()), before);

  // A pending rename, a Run value and a file below Program Files\Wendrake each show.
  common::RegKey session = CreateMachineKey(kSessionManager);
  wchar_t const renames[] = L"\\??\\C:\\a\0\0";
  ASSERT_EQ(RegSetValueExW(session.get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                           reinterpret_cast<BYTE const*>(renames), sizeof renames),
            ERROR_SUCCESS);
  common::RegKey run_key = CreateMachineKey(detail::kRunKey);
  detail::registry_string(run_key.get(), detail::kAutostartValue, L"x");
  CreateDirectoryW(detail::install_root().parent_path().c_str(), nullptr);
  WriteText(detail::install_root().parent_path() / L"stray.txt", "abc");
  std::string const after = StateDump();
  RegDeleteValueW(session.get(), L"PendingFileRenameOperations");
  RegDeleteValueW(run_key.get(), detail::kAutostartValue);
  RemoveTree(detail::install_root().parent_path().native());

  std::string const diff = DumpDiff(before, after);
  EXPECT_TRUE(Contains(diff, "+ value|HKLM\\System\\CurrentControlSet\\Control\\Session Manager|"
                             "PendingFileRenameOperations|7|5c003f003f005c0043003a005c0061000000")) << diff;
  EXPECT_TRUE(Contains(diff, "+ value|HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|WendrakeLearning|1|78000000"))
      << diff;
  EXPECT_TRUE(Contains(diff, "\\Wendrake\\stray.txt|plain|3|ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
      << diff;
  EXPECT_EQ(StateDump(), before);
  std::string const outside = DumpWithout(after, detail::install_root().parent_path().native());
  EXPECT_FALSE(Contains(outside, "\\Wendrake\\stray.txt")) << outside;
  EXPECT_FALSE(Contains(outside, "Program Files\\Wendrake|")) << outside;
  EXPECT_TRUE(Contains(outside, "|WendrakeLearning|")) << outside;
}

TEST(HolderTest, ShareModes) {
  ScratchFolder scratch(L"holder");
  std::wstring const file = scratch / L"held.txt";
  struct Row {
    wchar_t const* share;
    bool readable;
    bool deletable;
  };
  for (Row const row : {Row{L"-", false, false}, Row{L"r", true, false}, Row{L"rwd", true, true}}) {
    SCOPED_TRACE(common::wide_to_utf8(row.share).value_or("?"));
    WriteText(file, "held");
    Holder holder(file, row.share);
    EXPECT_EQ(holder.state().rfind("held ", 0), 0u) << holder.state();
    common::FileHandle reader(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(static_cast<bool>(reader), row.readable);
    reader.reset();
    EXPECT_EQ(DeleteFileW(file.c_str()) != FALSE, row.deletable);
    EXPECT_EQ(holder.release(), 0u);
    DeleteFileW(file.c_str());
  }
  Holder missing(scratch / L"missing.txt", L"r");
  EXPECT_EQ(missing.state(), "error 2");
  EXPECT_EQ(missing.release(), 2u);
}

// Each installer installs its own version on a clean machine.
TEST(VersionedInstallersTest, EachInstallsItsVersion) {
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  for (std::wstring const version : {L"0.1.2", L"0.1.3-preview.2", L"0.1.4"}) {
    SCOPED_TRACE(common::wide_to_utf8(version).value_or("?"));
    ScratchFolder package(L"versioned-package");
    MakePackage(package.path(), InstallerOf(version));
    BoxRun const run = DriveBoxes(package / L"WendrakeSetup.exe", L"--quiet", nullptr, 120000);
    EXPECT_EQ(run.exit_code, 0u);
    common::RegKey entry;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, entry.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(detail::read_registry_string(entry.get(), L"DisplayVersion", false), version);
    EXPECT_TRUE(detail::is_plain_file(detail::install_root() / version / L"WendrakeIme.dll"));
    entry.reset();
    RemoveTree(detail::install_root().parent_path().native());
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
    DeleteMachineKey(detail::kRunKey);
    DeleteFileW(detail::shortcut_path(false).c_str());
  }
  CoUninitialize();
}

}  // namespace
}  // namespace wendrake::testing::setup
