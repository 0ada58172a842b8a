#pragma once

// Helpers of the GUI tests: the run's DPI, a message pump that waits for a state with a deadline,
// input through SendInput at screen points, and the screen's pixels.

#include <windows.h>

#include <chrono>
#include <string>

namespace wendrake::testing {

// The DPI this run was started at: WENDRAKE_TEST_DPI, which the desktop prefix's runner sets for the
// tests registered with DPI (tests/CMakeLists.txt); 96 when it is not set.
UINT TestDpi();

// Dispatches the calling thread's messages until `done()` holds (true) or `patience` has passed
// (false). `done` is asked after each round of messages, so it may read state of another process.
// A WM_QUIT taken from the queue sets *quitSeen when given, and is otherwise dropped.
template <typename Done>
bool PumpUntil(Done&& done, std::chrono::milliseconds patience = std::chrono::seconds(10), bool* quitSeen = nullptr) {
  auto const deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        if (quitSeen) *quitSeen = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}
void PumpFor(std::chrono::milliseconds time);
// Drops every message queued for the calling thread.
void DropMessages();

// Asks for the foreground for `window` until it holds (true) or `patience` has passed: under Wine a
// window that takes the foreground from another process sometimes finds it given to the desktop.
bool BringToFront(HWND window, std::chrono::milliseconds patience = std::chrono::seconds(5));

// The rectangle of a window in the client coordinates of `parent`, or on the screen without one.
RECT RectIn(HWND window, HWND parent = nullptr);
POINT CentreOf(RECT const& rect);
// A point of a window's client area on the screen.
POINT ScreenPoint(HWND window, POINT client);
// The screen point a little inside the character at `index` of an edit control of any process, for
// a click on that character.
POINT CharacterPoint(HWND edit, int index);

// The mouse through SendInput at absolute screen points, as a user moves it. Each returns once Wine
// shows the pointer at the point or the button in its new state (dispatching nothing meanwhile), and
// throws when that has not happened within 10 s. A press or a release carries its point: under Wine
// the process owning the window below the pointer replays the X server's pointer moves, and one
// replayed late has put the pointer back where it was before the last move.
void MoveMouse(POINT screen);
// The middle of `window` on the screen once a click there reaches it: WindowFromPoint finds the
// window itself, so nothing covers that point (a top-most window on its way out, such as the
// candidates' gloss of committed text, takes a click without acting on it). Throws naming the window
// found there when that has not come within `patience`.
POINT UncoveredCentre(HWND window, std::chrono::milliseconds patience = std::chrono::seconds(10));
void MouseButton(bool down, POINT screen);
void Click(POINT screen);
void RightClick(POINT screen);
void PressKey(WORD virtualKey);

// Whether `lower` comes below `upper` in the z-order of their desktop.
bool Below(HWND lower, HWND upper);

// The colour that the screen shows at a point.
COLORREF ScreenPixel(POINT screen);

// A window's text through WM_GETTEXT, which the system copies across processes (GetWindowTextW does
// not ask a window of another process). Empty when the window does not answer within `timeoutMs`.
std::wstring WindowText(HWND window, UINT timeoutMs = 5000);

}  // namespace wendrake::testing
