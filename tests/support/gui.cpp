#include "tests/support/gui.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "common/text.h"

namespace wendrake::testing {

UINT TestDpi() {
  wchar_t value[16]{};
  DWORD const length = GetEnvironmentVariableW(L"WENDRAKE_TEST_DPI", value, 16);
  if (length == 0 || length >= 16) return 96;
  UINT const dpi = static_cast<UINT>(std::wcstoul(value, nullptr, 10));
  return dpi ? dpi : 96;
}

void PumpFor(std::chrono::milliseconds time) { PumpUntil([] { return false; }, time); }

void DropMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

bool BringToFront(HWND window, std::chrono::milliseconds patience) {
  return PumpUntil(
      [&] {
        if (GetForegroundWindow() == window) return true;
        SetForegroundWindow(window);
        return false;
      },
      patience);
}

RECT RectIn(HWND window, HWND parent) {
  RECT rect{};
  GetWindowRect(window, &rect);
  if (parent) MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

POINT CentreOf(RECT const& rect) { return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}; }

POINT ScreenPoint(HWND window, POINT client) {
  ClientToScreen(window, &client);
  return client;
}

POINT CharacterPoint(HWND edit, int index) {
  // EM_POSFROMCHAR gives the character's top left corner; 10 DIPs down is inside its line.
  LRESULT const at = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(index), 0);
  POINT const inside{static_cast<short>(LOWORD(at)) + 2, static_cast<short>(HIWORD(at)) + MulDiv(10, TestDpi(), 96)};
  return ScreenPoint(edit, inside);
}

namespace {

void SendMouse(DWORD flags, POINT screen = {}) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  if (flags & MOUSEEVENTF_ABSOLUTE) {
    // Normalised to 0..65535 over the primary screen; rounded up so that the point is hit exactly.
    int const width = GetSystemMetrics(SM_CXSCREEN);
    int const height = GetSystemMetrics(SM_CYSCREEN);
    input.mi.dx = static_cast<LONG>((screen.x * 65536LL + width - 1) / width);
    input.mi.dy = static_cast<LONG>((screen.y * 65536LL + height - 1) / height);
  }
  SendInput(1, &input, sizeof input);
}

// On a loaded machine a press sent right after a move has been lost. Each step therefore waits until
// Wine shows it (its cursor and button state change when the input is queued), and a step that never
// shows fails the case by name. The wait dispatches nothing: a press on a window of this thread may
// start a modal tracking loop that only the release ends.
template <typename Done>
void AwaitInput(char const* what, Done&& done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string(what) + " not taken within 10 s");
    Sleep(5);
  }
}

// The pointer stays on the screen, as it does for a user.
POINT OnScreen(POINT screen) {
  return {std::clamp<LONG>(screen.x, 0, GetSystemMetrics(SM_CXSCREEN) - 1),
          std::clamp<LONG>(screen.y, 0, GetSystemMetrics(SM_CYSCREEN) - 1)};
}

void PressOrRelease(bool right, bool down, POINT screen) {
  DWORD const button = right ? (down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP)
                             : (down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
  // With the pointer already there Wine queues the button alone; otherwise the move comes first.
  SendMouse(button | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, OnScreen(screen));
  AwaitInput(down ? "the button press" : "the button release",
             [&] { return ((GetAsyncKeyState(right ? VK_RBUTTON : VK_LBUTTON) & 0x8000) != 0) == down; });
}

}  // namespace

void MoveMouse(POINT screen) {
  POINT const target = OnScreen(screen);
  SendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, target);
  AwaitInput("the pointer move", [&] {
    POINT at{};
    return GetCursorPos(&at) && at.x == target.x && at.y == target.y;
  });
}

POINT UncoveredCentre(HWND window, std::chrono::milliseconds patience) {
  POINT centre{};
  HWND below = nullptr;
  if (PumpUntil(
          [&] {
            centre = CentreOf(RectIn(window));
            below = WindowFromPoint(centre);
            return below == window;
          },
          patience)) {
    return centre;
  }
  wchar_t name[128]{};
  GetClassNameW(GetAncestor(below, GA_ROOT), name, 128);
  throw std::runtime_error("the middle of control " + std::to_string(GetDlgCtrlID(window)) +
                           " stayed covered by a window of class " + common::wide_to_utf8(name).value_or("?"));
}

void MouseButton(bool down, POINT screen) { PressOrRelease(false, down, screen); }

void Click(POINT screen) {
  MoveMouse(screen);
  MouseButton(true, screen);
  MouseButton(false, screen);
}

void RightClick(POINT screen) {
  MoveMouse(screen);
  PressOrRelease(true, true, screen);
  PressOrRelease(true, false, screen);
}

void PressKey(WORD virtualKey) {
  INPUT input[2]{};
  input[0].type = input[1].type = INPUT_KEYBOARD;
  input[0].ki.wVk = input[1].ki.wVk = virtualKey;
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof input[0]);
}

bool Below(HWND lower, HWND upper) {
  for (HWND next = GetWindow(upper, GW_HWNDNEXT); next != nullptr; next = GetWindow(next, GW_HWNDNEXT)) {
    if (next == lower) return true;
  }
  return false;
}

COLORREF ScreenPixel(POINT screen) {
  HDC const dc = GetDC(nullptr);
  COLORREF const colour = GetPixel(dc, screen.x, screen.y);
  ReleaseDC(nullptr, dc);
  return colour;
}

std::wstring WindowText(HWND window, UINT timeoutMs) {
  std::wstring text(65536, L'\0');
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           timeoutMs, &length)) {
    return {};
  }
  text.resize(std::min<size_t>(length, text.size() - 1));
  return text;
}

}  // namespace wendrake::testing
