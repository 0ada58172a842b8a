// Wendrake.exe itself: single instance, the hand-over to the running copy, "--quit" and the exit
// codes, with the real per-user names.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "app/broker.h"
#include "common/handles.h"
#include "tests/support/test_support.h"

namespace wendrake::app {
namespace {

using Clock = std::chrono::steady_clock;
namespace harness = wendrake::testing;

std::wstring Companion() { return harness::ProgramDirectory() + L"\\Wendrake.exe"; }

std::wstring ClassName() { return L"WendrakeBrokerWindow-" + CurrentUserSid(); }

HWND WaitForWindow(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  auto const deadline = Clock::now() + patience;
  for (;;) {
    if (HWND const window = FindWindowW(ClassName().c_str(), nullptr)) return window;
    if (Clock::now() > deadline) return nullptr;
    Sleep(20);
  }
}

int CountWindows() {
  int count = 0;
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, ClassName().c_str(), nullptr))) ++count;
  return count;
}

// A companion running in the background of a test.
class Running {
 public:
  explicit Running(std::wstring const& arguments, std::wstring const& program = Companion()) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      process_.reset(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  ~Running() {
    if (!process_ || ended()) return;
    harness::RunProgram(Companion(), L"--quit");
    if (WaitForSingleObject(process_.get(), 20000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 3);
  }
  bool ended(DWORD waitMs = 0) const { return WaitForSingleObject(process_.get(), waitMs) == WAIT_OBJECT_0; }
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  bool started() const { return static_cast<bool>(process_); }

 private:
  common::KernelHandle process_;
};

TEST(CompanionTest, QuitWithNoneRunningEndsAtOnce) {
  ASSERT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
  auto const started = Clock::now();
  EXPECT_EQ(harness::RunProgram(Companion(), L"--quit").exitCode, 0u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), 3000);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

TEST(CompanionTest, ASecondStartHandsOverToTheRunningCopy) {
  Running first(L"--background");
  ASSERT_TRUE(first.started());
  HWND const window = WaitForWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(harness::RunProgram(Companion(), L"--background").exitCode, 0u);
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(harness::RunProgram(Companion()).exitCode, 0u);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(CountWindows(), 1);  // the second made none that outlived it
  EXPECT_FALSE(first.ended());

  EXPECT_EQ(harness::RunProgram(Companion(), L"--quit").exitCode, 0u);
  EXPECT_TRUE(first.ended());  // "--quit" returned only once it had ended
  EXPECT_EQ(first.exitCode(), 0u);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

TEST(CompanionTest, ACopyInAnotherFolderCanNeitherQuitNorRunBesideIt) {
  harness::ScratchFolder folder(L"wendrake-companion");
  std::wstring const copy = folder / L"Wendrake.exe";
  ASSERT_TRUE(CopyFileW(Companion().c_str(), copy.c_str(), FALSE));
  Running first(L"--background");
  HWND const window = WaitForWindow();
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(harness::RunProgram(copy, L"--quit").exitCode, 2u);
  EXPECT_FALSE(first.ended(200));
  EXPECT_EQ(harness::RunProgram(copy).exitCode, 0u);  // the mutex is per user, not per path
  EXPECT_EQ(CountWindows(), 1);
  EXPECT_FALSE(IsWindowVisible(window));  // the other executable's request is refused
  EXPECT_FALSE(first.ended());
}

TEST(CompanionTest, ATakenPipeNameEndsTheStartSilently) {
  std::wstring const sid = CurrentUserSid();
  common::FileHandle pipe(CreateNamedPipeW((L"\\\\.\\pipe\\WendrakeLearning-" + sid).c_str(),
                                           PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, 1, 0,
                                           4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  EXPECT_EQ(harness::RunProgram(Companion()).exitCode, 2u);
  EXPECT_EQ(FindWindowW(ClassName().c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace wendrake::app
