// Wendrake.exe itself: single instance, the hand-over to the running copy, "--quit" and the exit
// codes, with the real per-user names.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "app/broker.h"
#include "common/handles.h"
#include "tests/support/companion_run.h"
#include "tests/support/test_support.h"

namespace wendrake::app {
namespace {

using Clock = std::chrono::steady_clock;
namespace harness = wendrake::testing;
using harness::CompanionPath;
using harness::CompanionRun;

// The class name comes from the test support, so every lookup below searches for the same window
// class the companion registers.
std::wstring ClassName() { return harness::CompanionWindowClass(); }

// Walks the top-level windows of the companion's class by passing each found window back as the
// start of the next search, until FindWindowExW returns null. A result of 1 shows that no second
// start left a window of its own behind.
int CountWindows() {
  int count = 0;
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, ClassName().c_str(), nullptr))) ++count;
  return count;
}

// No companion is running (the assert checks for its window first). "--quit" must then exit 0 in
// under 3000 ms and must not start one.
TEST(CompanionTest, QuitWithNoneRunningEndsAtOnce) {
  ASSERT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
  auto const started = Clock::now();
  EXPECT_EQ(harness::RunProgram(CompanionPath(), L"--quit").exitCode, 0u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), 3000);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

// The first copy starts hidden. A second "--background" start exits 0 and leaves it hidden. A
// plain start exits 0, shows it and makes it the foreground window. Neither start keeps a window
// of its own or ends the first copy.
TEST(CompanionTest, ASecondStartHandsOverToTheRunningCopy) {
  CompanionRun first(L"--background");
  HWND const window = first.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(harness::RunProgram(CompanionPath(), L"--background").exitCode, 0u);
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(harness::RunProgram(CompanionPath()).exitCode, 0u);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(CountWindows(), 1);  // the second made none that outlived it
  EXPECT_FALSE(first.ended());

  EXPECT_EQ(first.quit(), 0u);
  EXPECT_TRUE(first.ended());  // "--quit" returned only once it had ended
  EXPECT_EQ(first.exitCode(), 0u);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

// The second executable is a byte copy at another path. Its "--quit" gets exit code 2 and does not
// end the first copy, and its plain start is not shown.
TEST(CompanionTest, ACopyInAnotherFolderCanNeitherQuitNorRunBesideIt) {
  harness::ScratchFolder folder(L"wendrake-companion");
  std::wstring const copy = folder / L"Wendrake.exe";
  ASSERT_TRUE(CopyFileW(CompanionPath().c_str(), copy.c_str(), FALSE));
  CompanionRun first(L"--background");
  HWND const window = first.window();
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(harness::RunProgram(copy, L"--quit").exitCode, 2u);
  EXPECT_FALSE(first.ended(200));
  EXPECT_EQ(harness::RunProgram(copy).exitCode, 0u);  // the mutex is per user, not per path
  EXPECT_EQ(CountWindows(), 1);
  EXPECT_FALSE(IsWindowVisible(window));  // the other executable's request is refused
  EXPECT_FALSE(first.ended());
}

// FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail if the name is already taken, so the test
// holds the first instance of the user's pipe. The companion started afterwards must exit with
// code 2 and create no window.
TEST(CompanionTest, ATakenPipeNameEndsTheStartSilently) {
  std::wstring const sid = CurrentUserSid();
  common::FileHandle pipe(CreateNamedPipeW((L"\\\\.\\pipe\\WendrakeLearning-" + sid).c_str(),
                                           PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, 1, 0,
                                           4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  EXPECT_EQ(harness::RunProgram(CompanionPath()).exitCode, 2u);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace wendrake::app
