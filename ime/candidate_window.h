#pragma once

// The popup beside the caret: the preedit and up to five candidates with
// their offline glosses, the gloss of just-committed text, or the input-mode
// hint. It never takes activation or focus from the application.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ime/dictionary.h"
#include "ime/rime_runtime.h"

namespace wendrake::ime {

class CandidateWindow {
 public:
  struct Line {
    std::wstring text;   // the row's first line
    std::wstring gloss;  // its second line
  };

  static constexpr wchar_t const* kClassName = L"Wendrake.TsfCandidates.v1";
  static constexpr UINT_PTR kTimerId = 1;

  CandidateWindow() = default;
  ~CandidateWindow();

  CandidateWindow(CandidateWindow const&) = delete;
  CandidateWindow& operator=(CandidateWindow const&) = delete;

  void show(EngineView const& view, RECT const& caret, HWND owner, Dictionary const* dictionary);
  // Gloss of just-committed UTF-8 text, for 3000 ms.
  void showCommitted(std::string_view committed, RECT const& caret, HWND owner, Dictionary const* dictionary);
  // The input-mode hint, for 1200 ms.
  void showMode(bool english, RECT const& caret, HWND owner);
  void hide();
  bool validWindow();
  // Creates, re-owns, places and shows the window.
  bool display(RECT const& caret, HWND owner);
  // Places the window beside `caret` at `dpi`; false when the window could not be moved.
  bool place(RECT const& caret);
  // The same on `monitor`, the caret's, when the caller has found it already.
  bool placeOn(RECT const& caret, HMONITOR monitor);
  // Whether the window is shown.
  bool visible();
  // Moves a shown window beside a caret that moved (the application laid its text out anew).
  void follow(RECT const& caret);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void paint(HWND window);
  // Timer kTimerId of the window, which hides it.
  bool startTimer(UINT milliseconds);
  void stopTimer();

  HWND hwnd = nullptr;
  std::wstring header;
  int32_t selected = -1;
  std::vector<Line> lines;
  bool compact = false;
  bool timerSet = false;  // kTimerId is running on hwnd
  // Every length is given at 96 DPI and drawn at the window's DPI: when a hidden window is shown,
  // the DPI of the caret's monitor, where it is about to go; while it is shown, its own
  // (detail::WindowDpi) and WM_DPICHANGED's.
  UINT dpi = 96;
  // The DPI of a monitor, detail::MonitorDpi; a test puts a monitor of another DPI in its place.
  UINT (*monitorDpi)(HMONITOR monitor) noexcept = nullptr;
  RECT lastCaret{};  // the caret of the last display, for a new layout on WM_DPICHANGED
};

}  // namespace wendrake::ime
