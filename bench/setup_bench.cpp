// The installer's transaction on the real payload (laid out as dist/ lays it out, in the build tree):
// a fresh install, the upgrade 0.1.2 -> 0.1.3, a rollback at the commit with its clean-up, and, for
// scale, a refused run (the fixed cost of a start), the companion's "--quit" that an upgrade and a
// rollback run, and a plain CopyFileW copy of the same tree.
// Median of 5 quiet runs each. Run it in the installer's prefix: `ctest -L bench -R setup_bench`.
//
// The rollback run replaces the payload's WendrakeIme.dll by the test stand-in, which at the
// registration step renames the upgrade record to the recovered record's name: the commit then finds
// no record and rolls back, and the clean-up starts from the recovered record and removes the folder.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/installer/standin_actions.h"
#include "tests/support/installer/state_dump.h"
#include "tests/support/test_support.h"

namespace {

namespace testing = wendrake::testing;
namespace detail = wendrake::setup::detail;

constexpr int kRuns = 5;

double seconds_now() {
  static LARGE_INTEGER const frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct TreeSize {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Copies a folder tree with CopyFileW, folder by folder; the measured baseline.
TreeSize copy_tree(std::wstring const& from, std::wstring const& to) {
  TreeSize size;
  if (!CreateDirectoryW(to.c_str(), nullptr)) throw std::runtime_error("copy: folder not created");
  for (wendrake::common::TreeEntry const& entry : wendrake::common::walk_tree(from)) {
    std::wstring const target = to + entry.path.substr(from.size());
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!CreateDirectoryW(target.c_str(), nullptr)) throw std::runtime_error("copy: folder not created");
      continue;
    }
    if (!CopyFileW(entry.path.c_str(), target.c_str(), TRUE)) throw std::runtime_error("copy: file not copied");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data);
    ++size.files;
    size.bytes += (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return size;
}

// A package folder: the installer of `version` beside a copy of the payload, whose list it carries.
std::wstring make_package(std::wstring const& scratch, std::wstring const& name, std::wstring const& version,
                          std::wstring const& payload) {
  std::wstring const folder = scratch + L"\\" + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  if (!CopyFileW(testing::InstallerOf(version).c_str(), (folder + L"\\WendrakeSetup.exe").c_str(), FALSE)) {
    throw std::runtime_error("installer not copied");
  }
  copy_tree(payload, folder + L"\\Payload");
  testing::StampPackage(folder);
  return folder;
}

// One quiet run of a package's installer to its end; its exit code.
DWORD install(std::wstring const& package) {
  wendrake::common::KernelHandle process = testing::StartProgram(package + L"\\WendrakeSetup.exe", L"--quiet");
  if (WaitForSingleObject(process.get(), 300000) != WAIT_OBJECT_0) throw std::runtime_error("installer hangs");
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The median time of `measured`, each run after an unmeasured `prepare`.
double median_ms(std::function<void()> const& prepare, std::function<void()> const& measured) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    prepare();
    double const start = seconds_now();
    measured();
    times.push_back((seconds_now() - start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

void expect(bool condition, char const* what) {
  if (!condition) throw std::runtime_error(what);
}

}  // namespace

int wmain() {
  try {
    wchar_t full[MAX_PATH];
    GetFullPathNameW((testing::ProgramDirectory() + L"\\..\\..\\bench\\dist\\Payload").c_str(), MAX_PATH, full, nullptr);
    std::wstring const payload = full;
    testing::ScratchFolder scratch(L"setup-bench");
    std::wstring const previous = make_package(scratch.path(), L"previous", L"0.1.2", payload);
    std::wstring const current = make_package(scratch.path(), L"current", wendrake::kVersionW, payload);
    std::wstring const rollback = make_package(scratch.path(), L"rollback", wendrake::kVersionW, payload);
    expect(CopyFileW(testing::InstallerFile(L"standins\\WendrakeIme.dll").c_str(),
                     (rollback + L"\\Payload\\WendrakeIme.dll").c_str(), FALSE),
           "stand-in library not copied");
    testing::StampPackage(rollback);
    TreeSize const size = copy_tree(payload, scratch / L"measure");

    std::wstring const target = (detail::install_root() / wendrake::kVersionW).native();
    testing::ScopedVariable actions(
        wendrake::testing::standin::kRegisterActions,
        L"in:" + target + L";move:" + target + L"\\" + detail::kUpgradePending + L"|" + target + L"\\" +
            detail::kUpgradeRecovered);

    auto const reset = [] { testing::setup::ResetState(); };
    auto const reset_with_previous = [&] {
      reset();
      expect(install(previous) == 0, "0.1.2 not installed");
    };
    double const fresh = median_ms(reset, [&] { expect(install(current) == 0, "fresh install failed"); });
    double const refused = median_ms([] {}, [&] { expect(install(current) == 3, "the same version was not refused"); });
    double const upgrade = median_ms(reset_with_previous, [&] { expect(install(current) == 0, "upgrade failed"); });
    double const rolled_back = median_ms(reset_with_previous, [&] {
      expect(install(rollback) == 1, "the rollback run did not fail");
      expect(GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES, "the clean-up left the folder");
    });
    // What an upgrade and a rollback add: the companion's "--quit" with no companion running.
    double const quit = median_ms([] {}, [&] {
      wendrake::common::KernelHandle process = testing::StartProgram(current + L"\\Payload\\Wendrake.exe", L"--quit");
      expect(WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0, "--quit hangs");
    });
    reset();
    double const copy =
        median_ms([&] { testing::RemoveTree(scratch / L"copy"); }, [&] { copy_tree(payload, scratch / L"copy"); });

    std::printf("payload: %zu files, %.1f MB (%llu bytes)\n", size.files, size.bytes / 1e6,
                static_cast<unsigned long long>(size.bytes));
    std::printf("median of %d quiet runs, each a new installer process:\n", kRuns);
    std::printf("  fresh install                         %8.1f ms\n", fresh);
    std::printf("  upgrade 0.1.2 -> 0.1.3                %8.1f ms\n", upgrade);
    std::printf("  rollback at the commit, with clean-up %8.1f ms\n", rolled_back);
    std::printf("  refused run (same version, exit 3)    %8.1f ms\n", refused);
    std::printf("  Wendrake.exe --quit, none running     %8.1f ms\n", quit);
    std::printf("  CopyFileW copy of the payload tree    %8.1f ms\n", copy);
    return 0;
  } catch (std::exception const& error) {
    std::fprintf(stderr, "setup_bench: %s\n", error.what());
    return 1;
  }
}
