// Measures the uninstall and the clean-up after a recovery on the real payload (as the installer
// benchmark lays it out), with the stand-in library in place of the real one, whose DllUnregisterServer
// fails under Wine: median of 5 quiet runs each. A quiet refusal from the package (process start, COM,
// the mutex and one check) and the companion's "--quit" with none running, which the uninstall and the
// clean-up each start once, show what Wine's process starts cost. Run it in the installer's prefix:
// `ctest -L bench -R uninstall_bench`.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/remove_tree.h"
#include "tests/setup/cycle.h"
#include "tests/support/installer/standin_actions.h"

namespace wendrake::testing::setup {
namespace {

constexpr int kRuns = 5;

double Seconds() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER counter{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The whole folder tree `from` into `to`.
void CopyTree(fs::path const& from, fs::path const& to) {
  fs::create_directories(to);
  for (common::TreeEntry const& entry : common::walk_tree(from.native())) {
    fs::path const destination = to / entry.path.substr(from.native().size() + 1);
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      fs::create_directories(destination);
    } else {
      CopyInto(entry.path, destination.native());
    }
  }
}

class UninstallBench : public CycleTest {
 public:
  void SetUp() override {
    CycleTest::SetUp();
    fs::path const payload = fs::weakly_canonical(fs::path(ProgramDirectory()) / L"..\\..\\bench\\dist\\Payload");
    for (std::wstring const& package : {package_, old_package_}) {
      CopyTree(payload, fs::path(package) / L"Payload");
      CopyInto(StandIn(L"WendrakeIme.dll"), package + L"\\Payload\\WendrakeIme.dll");
      StampPackage(package);
    }
  }

  double Timed(std::wstring const& program, std::wstring const& arguments, DWORD expected) {
    double const start = Seconds();
    BoxRun const run = Drive(program, arguments);
    double const elapsed = Seconds() - start;
    EXPECT_EQ(run.exit_code, expected);
    return elapsed;
  }
};

TEST_F(UninstallBench, UninstallAndCleanup) {
  size_t files = 0;
  uint64_t bytes = 0;
  for (common::TreeEntry const& entry : common::walk_tree(package_ + L"\\Payload")) {
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    ++files;
    bytes += ReadBytes(entry.path).size();
  }
  std::wstring const setup = package_ + L"\\WendrakeSetup.exe";
  std::wstring const installed = (target_ / L"WendrakeSetup.exe").native();
  std::vector<double> refusal;
  std::vector<double> quit;
  std::vector<double> uninstall;
  std::vector<double> cleanup;
  for (int i = 0; i < kRuns; ++i) {
    refusal.push_back(Timed(setup, L"--uninstall --quiet", 1));
    quit.push_back(Timed(package_ + L"\\Payload\\Wendrake.exe", L"--quit", 0));
    ASSERT_EQ(Install(package_).exit_code, 0u);
    uninstall.push_back(Timed(installed, L"--uninstall --quiet", 0));
    RestartDeletions();
    EXPECT_SAME_STATE(pristine_, Settled());
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(Install(old_package_).exit_code, 0u);
    {
      ScopedVariable const failing(standin::kRegisterActions,
                                   L"in:" + target_.native() + L";fail;in:" + old_.native() + L";fail");
      ASSERT_EQ(Install(package_).exit_code, 1u);
    }
    ASSERT_EQ(Drive(installed, L"--recover-previous --quiet").exit_code, 0u);
    cleanup.push_back(Timed(setup, L"--cleanup-failed-upgrade --quiet", 0));
    Clean();
  }
  std::printf("payload: %zu files, %.1f MB\n", files, static_cast<double>(bytes) / 1e6);
  std::printf("refusal from the package (Wine process start):  median %7.1f ms\n", 1000 * Median(refusal));
  std::printf("the companion's \"--quit\" with none running:     median %7.1f ms\n", 1000 * Median(quit));
  std::printf("quiet uninstall:                                median %7.1f ms\n", 1000 * Median(uninstall));
  std::printf("quiet clean-up after a recovery:                median %7.1f ms\n", 1000 * Median(cleanup));
}

}  // namespace
}  // namespace wendrake::testing::setup
