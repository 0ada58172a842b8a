#pragma once

// What the uninstall, recovery and clean-up tests share: a clean machine with the canaries planted,
// packages of this version and of 0.1.2, installations made by those real installers, and the
// installed uninstaller started as the app list starts it (its UninstallString).

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/handles.h"
#include "setup/entry.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "tests/setup/fixture.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/state_dump.h"

namespace wendrake::testing::setup {

namespace fs = std::filesystem;

inline constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";

#define EXPECT_SAME_STATE(before, after) EXPECT_TRUE((before) == (after)) << DumpDiff(before, after)

inline std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("?"); }

inline std::wstring EntryValue(wchar_t const* name) {
  common::RegKey entry;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wendrake::setup::detail::kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY,
                    entry.put()) != ERROR_SUCCESS) {
    return L"";
  }
  return wendrake::setup::detail::read_registry_string(entry.get(), name, true);
}

inline bool PendingRenames() {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  return RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

class CycleTest : public ::testing::Test {
 public:
  ScratchFolder scratch_{L"cycle"};
  fs::path root_;
  fs::path target_;  // this version's folder
  fs::path old_;     // 0.1.2's folder
  std::wstring package_;
  std::wstring old_package_;
  std::wstring log_;
  std::unique_ptr<ScopedVariable> logging_;
  std::string pristine_;

  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    root_ = wendrake::setup::detail::install_root();
    target_ = root_ / kVersionW;
    old_ = root_ / L"0.1.2";
    Clean();
    package_ = scratch_ / L"package";
    old_package_ = scratch_ / L"old-package";
    MakePackage(package_, InstallerOf(kVersionW));
    MakePackage(old_package_, InstallerOf(L"0.1.2"));
    log_ = scratch_ / L"standins.log";
    logging_ = std::make_unique<ScopedVariable>(L"WENDRAKE_STANDIN_LOG", log_);
    PlantCanaries();
    pristine_ = StateDump();
  }
  void TearDown() override {
    Clean();
    CoUninitialize();
  }
  void Clean() {
    namespace detail = wendrake::setup::detail;
    RemoveTree(root_.parent_path().native());
    DeleteMachineKey(detail::kUninstallKey);
    DeleteMachineKey(kClassKey);
    DeleteMachineKey(detail::kRunKey);
    DeleteFileW(detail::shortcut_path(false).c_str());
    DeleteFileW(detail::shortcut_path(true).c_str());
    common::RegKey session;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, session.put()) ==
        ERROR_SUCCESS) {
      RegDeleteValueW(session.get(), L"PendingFileRenameOperations");
    }
  }

  // A run that ends with 5 (the companion's "--quit" did not confirm that none runs) says which
  // stand-in runs it made, so that a failure shows whether "--quit" started at all.
  BoxRun Drive(std::wstring const& program, std::wstring const& arguments, int answer = IDOK) const {
    size_t const logged = ReadRuns(log_).size();
    BoxRun run = DriveBoxes(program, arguments, [answer](Box const&, DWORD) { return answer; }, 120000);
    if (run.exit_code == 5) {
      std::vector<LoggedRun> const runs = ReadRuns(log_);
      std::string made;
      for (size_t i = logged; i < runs.size(); ++i) {
        made += "\n  " + std::to_string(runs[i].process_id) + ": " + Utf8(runs[i].command_line) + " in " +
                Utf8(runs[i].folder);
      }
      std::fprintf(stderr, "[harness] %s %s ended with 5; the stand-ins' runs during it:%s\n", Utf8(program).c_str(),
                   Utf8(arguments).c_str(), made.empty() ? " none, so its \"--quit\" never started" : made.c_str());
      std::fflush(stderr);
    }
    return run;
  }
  BoxRun Install(std::wstring const& package) { return Drive(package + L"\\WendrakeSetup.exe", L"--quiet"); }
  void InstallCurrent() { ASSERT_EQ(Install(package_).exit_code, 0u); }
  void InstallUpgraded() {
    ASSERT_EQ(Install(old_package_).exit_code, 0u);
    ASSERT_EQ(Install(package_).exit_code, 0u);
  }

  // The entry's UninstallString, as the app list runs it; without an entry, this version's copy.
  BoxRun Uninstall(std::wstring const& extra = L"--quiet", int answer = IDOK) {
    std::wstring command = EntryValue(L"UninstallString");
    if (command.empty()) command = L"\"" + (target_ / L"WendrakeSetup.exe").native() + L"\" --uninstall";
    int count = 0;
    common::LocalPointer<wchar_t**> parts(CommandLineToArgvW(command.c_str(), &count));
    EXPECT_EQ(count, 2);
    if (count < 2) return {};
    return Drive(parts.get()[0], std::wstring(parts.get()[1]) + L" " + extra, answer);
  }

  // The stand-in library's DllUnregisterServer calls so far.
  size_t Unregisters() const {
    size_t calls = 0;
    for (LoggedRun const& run : ReadRuns(log_)) calls += run.command_line.rfind(L"DllUnregisterServer ", 0) == 0;
    return calls;
  }

  // The dump without the two install-root folders, which an uninstall leaves; what lies in them stays.
  std::string Settled() const {
    std::string dump = StateDump();
    for (fs::path const& folder : {root_.parent_path(), root_}) {
      std::string const line = "dir|" + Utf8(folder.native()) + "|plain\n";
      if (size_t const at = dump.find(line); at != std::string::npos) dump.erase(at, line.size());
    }
    return dump;
  }
};

}  // namespace wendrake::testing::setup
