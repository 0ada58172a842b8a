#pragma once

// The real Wendrake.exe of tests/bin running beside a test, with the user's real per-user names.

#include <windows.h>

#include <chrono>
#include <string>

#include "common/handles.h"

namespace wendrake::testing {

// The companion's path beside the test programs and the class of its settings window.
std::wstring CompanionPath();
std::wstring CompanionWindowClass();

class CompanionRun {
 public:
  // Starts the companion with `arguments` and waits up to 20 s for its settings window; window() is
  // null when it did not appear.
  explicit CompanionRun(std::wstring const& arguments = L"--background");
  // The same for the companion at `program` (an installed one, say), whose "--quit" quit() runs.
  CompanionRun(std::wstring const& program, std::wstring const& arguments);
  CompanionRun(CompanionRun const&) = delete;
  CompanionRun& operator=(CompanionRun const&) = delete;
  // Quits the companion if it still runs (and ends it by force when that fails).
  ~CompanionRun();

  HWND window() const { return window_; }
  // The window below the settings window with that class (compared ignoring case) and id, the
  // `nth` such in the order EnumChildWindows walks them (controls without an id all have 0).
  HWND control(wchar_t const* className, int id, int nth = 0) const;
  // Runs "Wendrake.exe --quit" and returns its exit code (0: the companion has ended).
  DWORD quit();
  bool ended(DWORD waitMs = 0) const;
  DWORD exitCode() const;
  DWORD processId() const { return GetProcessId(process_.get()); }

 private:
  std::wstring program_;
  common::KernelHandle process_;
  HWND window_ = nullptr;
};

// The companion's settings window once there, or null after `patience`.
HWND WaitForCompanionWindow(std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace wendrake::testing
