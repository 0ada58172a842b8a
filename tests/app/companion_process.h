// Wendrake.exe beside the test programs, run as a user would run it: its path, its settings window and
// a copy that runs for the length of a test.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "app/broker.h"
#include "common/handles.h"
#include "tests/support/test_support.h"

namespace wendrake::tests::companion {

inline std::wstring Program() { return wendrake::testing::ProgramDirectory() + L"\\Wendrake.exe"; }

inline std::wstring ClassName() { return L"WendrakeBrokerWindow-" + app::CurrentUserSid(); }

// The running companion's settings window, or null once `patience` has passed.
inline HWND WaitForWindow(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  auto const deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (HWND const window = FindWindowW(ClassName().c_str(), nullptr)) return window;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    Sleep(20);
  }
}

// A companion running in the background of a test; asked to quit (and ended if it does not) at the end.
class Running {
 public:
  explicit Running(std::wstring const& arguments) : process_(wendrake::testing::StartProgram(Program(), arguments)) {}
  ~Running() {
    if (!process_ || ended()) return;
    wendrake::testing::RunProgram(Program(), L"--quit");
    if (WaitForSingleObject(process_.get(), 20000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 3);
  }
  Running(Running const&) = delete;
  Running& operator=(Running const&) = delete;
  bool ended(DWORD waitMs = 0) const { return WaitForSingleObject(process_.get(), waitMs) == WAIT_OBJECT_0; }
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  common::KernelHandle process_;
};

}  // namespace wendrake::tests::companion
