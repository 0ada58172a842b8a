#pragma once

// The real Wendrake.exe of tests/bin running beside a test, with the user's real per-user names.

#include <windows.h>

#include <chrono>
#include <string>

#include "common/handles.h"
#include "tests/support/gui.h"

namespace wendrake::testing {

// The companion's path beside the test programs and the class of its settings window.
std::wstring CompanionPath();
std::wstring CompanionWindowClass();

class CompanionRun {
 public:
  // Starts the companion with `arguments` (the one beside the tests, or a copy at `program`) and waits
  // up to 20 s for its settings window and its instance mutex; window() is null when they did not
  // appear.
  explicit CompanionRun(std::wstring const& arguments = L"--background", std::wstring program = CompanionPath());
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

// The direct child of `parent` with that class (compared ignoring case) and id, or null.
HWND ChildWithId(HWND parent, wchar_t const* className, int id);
// Waits until the companion's controls, its learning card, its word panel and its learning pipe are
// there, then switches cloud learning on as the check box does; false when something did not come.
bool StartLearning(CompanionRun const& companion);

// The companion's settings window once it and the instance mutex are there, or null after `patience`.
HWND WaitForCompanionWindow(std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace wendrake::testing
