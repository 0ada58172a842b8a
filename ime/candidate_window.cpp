#include "ime/candidate_window.h"

#include <algorithm>

#include "common/dpi.h"
#include "ime/candidate_window_detail.h"
#include "ime/handles.h"
#include "ime/module.h"

namespace wendrake::ime {

namespace {

// Lengths at 96 DPI.
constexpr int kWidth = 620;
constexpr int kCompactWidth = 220;
constexpr int kRowHeight = 56;
constexpr int kFrameHeight = 42;
constexpr int kCaretGap = 4;
constexpr int kFontHeight = 17;
constexpr size_t kMaxRows = 5;
constexpr size_t kMaxGlossUnits = 220;
constexpr UINT kCommittedMilliseconds = 3000;
constexpr UINT kModeMilliseconds = 1200;

constexpr wchar_t const* kTitle = L"言屿候选";
constexpr wchar_t const* kNoGloss = L"未收录完整词条；整句译文请开启云端学习。";
constexpr wchar_t const* kSegmentedPrefix = L"逐词释义 · ";
constexpr wchar_t const* kCommittedSegmented = L"本次上屏 · 逐词释义（不是整句译文）";
constexpr wchar_t const* kCommittedWhole = L"本次上屏 · 本机词典";
constexpr wchar_t const* kModeEnglish = L"English · 英文输入";
constexpr wchar_t const* kModeChinese = L"中文 · 拼音输入";

// In a test program g_module is null; its windows then belong to the program.
HINSTANCE ModuleInstance() {
  return g_module != nullptr ? static_cast<HINSTANCE>(g_module) : GetModuleHandleW(nullptr);
}

bool RegisterWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &CandidateWindow::WindowProc;
  wc.hInstance = ModuleInstance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = CandidateWindow::kClassName;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void DrawLine(HDC dc, std::wstring const& text, RECT rect, COLORREF colour) {
  SetTextColor(dc, colour);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
}

// Whether a shown window is above `window` in the z-order of its desktop. Every window above a
// top-most window is top-most itself. Each step asks the Wine server once: on a key with the
// candidates on top, that is a single GetWindow.
bool ShownWindowAbove(HWND window) {
  for (HWND above = GetWindow(window, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
    if (IsWindowVisible(above)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::wstring DisplayGloss(DictionaryDisplay const& display) {
  std::wstring text = Wide(display.text);
  for (wchar_t& unit : text) {
    if (unit <= 0x001F) unit = L' ';
  }
  if (text.size() > kMaxGlossUnits) text.resize(kMaxGlossUnits);
  if (text.empty()) return kNoGloss;
  if (display.segmented) return kSegmentedPrefix + text;
  return text;
}

UINT WindowDpi(HWND window) noexcept {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static GetDpiForWindowFunction const lookedUp = [] {
    HMODULE const user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<GetDpiForWindowFunction>(
                        reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")))
                  : nullptr;
  }();
  UINT const found = lookedUp ? lookedUp(window) : 0;
  return found != 0 ? found : 96;
}

UINT MonitorDpi(HMONITOR monitor) noexcept {
  using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static GetDpiForMonitorFunction const lookedUp = [] {
    // Loaded from the system folder only, and kept: shcore.dll is part of every Windows 10.
    HMODULE const shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<GetDpiForMonitorFunction>(
                        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 0;
  UINT y = 0;
  constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
  if (!lookedUp || !monitor || FAILED(lookedUp(monitor, kEffectiveDpi, &x, &y))) return 0;
  return x;
}

RECT CandidatePlacement(RECT const& caret, RECT const& work, bool compact, size_t rows, UINT dpi) {
  auto const scaled = [dpi](int value) { return int64_t{common::ScaleToDpi(value, dpi)}; };
  // 64-bit arithmetic: the caret comes from the application and may be far
  // outside any monitor.
  int64_t const workWidth = std::max<int64_t>(0, int64_t{work.right} - work.left);
  int64_t const width = std::min<int64_t>(scaled(compact ? kCompactWidth : kWidth), workWidth);
  int64_t const height = scaled(kRowHeight) * static_cast<int64_t>(rows) + scaled(kFrameHeight);
  int64_t const gap = scaled(kCaretGap);

  int64_t x = caret.left;
  if (x < work.left) {
    x = work.left;
  } else if (x + width > work.right) {
    x = work.right - width;
  }
  int64_t y = int64_t{caret.bottom} + gap;
  if (y + height > work.bottom) y = std::max<int64_t>(int64_t{caret.top} - gap - height, work.top);

  auto const clamp = [](int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return RECT{clamp(x), clamp(y), clamp(x + width), clamp(y + height)};
}

}  // namespace detail

CandidateWindow::~CandidateWindow() {
  if (validWindow()) DestroyWindow(hwnd);
  hwnd = nullptr;
  // Fails while windows of other text services still use the class; the
  // last one to go removes it.
  UnregisterClassW(kClassName, ModuleInstance());
}

void CandidateWindow::show(EngineView const& view, RECT const& caret, HWND owner, Dictionary const* dictionary) {
  compact = false;
  lines.clear();
  size_t const count = std::min(view.candidates.size(), kMaxRows);
  for (size_t i = 0; i < count; ++i) {
    std::string const& candidate = view.candidates[i];
    DictionaryDisplay const gloss = dictionary != nullptr ? dictionary->lookupDisplay(candidate) : DictionaryDisplay{};
    lines.push_back({std::to_wstring(i + 1) + L"  " + Wide(candidate), detail::DisplayGloss(gloss)});
  }
  if (view.preedit.empty() || lines.empty()) {
    hide();
    return;
  }
  header = Wide(view.preedit) + L"   ·  " + std::to_wstring(int64_t{view.page} + 1) + L"  页";
  selected = view.highlighted;
  // The candidates stay until the next key replaces or hides them.
  if (display(caret, owner)) stopTimer();
}

void CandidateWindow::showCommitted(std::string_view committed, RECT const& caret, HWND owner,
                                    Dictionary const* dictionary) {
  compact = false;
  DictionaryDisplay const gloss = dictionary != nullptr ? dictionary->lookupDisplay(committed) : DictionaryDisplay{};
  if (gloss.text.empty()) {
    hide();
    return;
  }
  lines.assign(1, Line{Wide(committed), detail::DisplayGloss(gloss)});
  header = gloss.segmented ? kCommittedSegmented : kCommittedWhole;
  selected = -1;
  // A failed timer leaves the gloss until the next key.
  if (display(caret, owner)) startTimer(kCommittedMilliseconds);
}

void CandidateWindow::showMode(bool english, RECT const& caret, HWND owner) {
  compact = true;
  lines.clear();
  selected = -1;
  header = english ? kModeEnglish : kModeChinese;
  if (display(caret, owner) && !startTimer(kModeMilliseconds)) hide();
}

void CandidateWindow::hide() {
  if (!validWindow()) return;
  stopTimer();
  ShowWindow(hwnd, SW_HIDE);
}

bool CandidateWindow::startTimer(UINT milliseconds) {
  timerSet = SetTimer(hwnd, kTimerId, milliseconds, nullptr) != 0;
  return timerSet;
}

// Only a timer that was set is killed: KillTimer is a server call under Wine, and the candidates
// call this on every key.
void CandidateWindow::stopTimer() {
  if (!timerSet) return;
  KillTimer(hwnd, kTimerId);
  timerSet = false;
}

bool CandidateWindow::validWindow() {
  if (hwnd != nullptr && IsWindow(hwnd) && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
    return true;
  }
  hwnd = nullptr;
  return false;
}

bool CandidateWindow::display(RECT const& caret, HWND owner) {
  validWindow();

  DWORD ownerProcess = 0;
  if (owner == nullptr || owner == hwnd || !IsWindow(owner) || GetWindowThreadProcessId(owner, &ownerProcess) == 0 ||
      ownerProcess != GetCurrentProcessId()) {
    hide();
    return false;
  }

  if (hwnd == nullptr) {
    if (!RegisterWindowClass()) return false;
    // Top-most, so that no other top-most window (the companion's learning card) covers it, and
    // never activated.
    HWND const created = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName, kTitle,
                                         WS_POPUP | WS_BORDER, 0, 0, kWidth, 200, owner, nullptr, ModuleInstance(), this);
    if (created == nullptr) return false;
    hwnd = created;
    timerSet = false;  // a new window has no timer
    if (!validWindow()) {
      DestroyWindow(created);
      return false;
    }
  }

  if (GetWindow(hwnd, GW_OWNER) != owner) {
    // SetWindowLongPtrW returns the previous owner, which may be 0 on
    // success; only a last error tells a failure apart.
    SetLastError(0);
    LONG_PTR const previous = SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
    if ((previous == 0 && GetLastError() != 0) || GetWindow(hwnd, GW_OWNER) != owner) {
      hide();
      return false;
    }
  }

  lastCaret = caret;
  HMONITOR const monitor = MonitorFromRect(&caret, MONITOR_DEFAULTTONEAREST);
  // A hidden window may still be on the monitor where it was last shown, and have that monitor's
  // DPI: its first show beside the caret is laid out at the DPI of the caret's monitor.
  UINT const shownAt = IsWindowVisible(hwnd) ? 0 : (monitorDpi ? monitorDpi : detail::MonitorDpi)(monitor);
  dpi = shownAt != 0 ? shownAt : detail::WindowDpi(hwnd);
  if (!placeOn(caret, monitor)) return false;
  InvalidateRect(hwnd, nullptr, TRUE);
  return true;
}

bool CandidateWindow::visible() { return validWindow() && IsWindowVisible(hwnd); }

void CandidateWindow::follow(RECT const& caret) {
  if (!visible()) return;
  lastCaret = caret;
  place(caret);
}

bool CandidateWindow::place(RECT const& caret) { return placeOn(caret, MonitorFromRect(&caret, MONITOR_DEFAULTTONEAREST)); }

bool CandidateWindow::placeOn(RECT const& caret, HMONITOR monitor) {
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) work = info.rcWork;

  RECT const target = detail::CandidatePlacement(caret, work, compact, lines.size(), dpi);
  // SetWindowPos costs about a millisecond under Wine even when it changes nothing: a shown window in
  // its place and on top is left alone, one in its place is only raised, one on top only moved.
  RECT current{};
  bool const shown = IsWindowVisible(hwnd) && GetWindowRect(hwnd, &current);
  bool const covered = shown && ShownWindowAbove(hwnd);
  if (shown && !covered && EqualRect(&current, &target)) return true;

  // Raised to the top of the top-most windows when shown, and again whenever another window came
  // above it: among top-most windows the last one raised is on top, and the companion raises its
  // learning card for every packet it shows.
  UINT flags = SWP_NOACTIVATE;
  if (!shown) flags |= SWP_SHOWWINDOW;
  if (shown && !covered) flags |= SWP_NOZORDER;
  if (shown && current.left == target.left && current.top == target.top) flags |= SWP_NOMOVE;
  if (shown && current.right - current.left == target.right - target.left &&
      current.bottom - current.top == target.bottom - target.top) {
    flags |= SWP_NOSIZE;
  }
  return SetWindowPos(hwnd, (flags & SWP_NOZORDER) ? nullptr : HWND_TOPMOST, target.left, target.top,
                      target.right - target.left, target.bottom - target.top, flags) != FALSE;
}

LRESULT CALLBACK CandidateWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* const object = reinterpret_cast<CandidateWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCDESTROY:
      if (object != nullptr && object->hwnd == window) object->hwnd = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_DPICHANGED:
      // Moved to a monitor of another DPI: the same layout at the new DPI, still beside the caret.
      if (object != nullptr && object->hwnd == window) {
        UINT const changed = HIWORD(wParam);
        object->dpi = changed != 0 ? changed : 96;
        if (IsWindowVisible(window)) object->place(object->lastCaret);
        InvalidateRect(window, nullptr, TRUE);
        return 0;
      }
      break;
    case WM_TIMER:
      if (object != nullptr) {
        object->hide();
        return 0;
      }
      break;
    case WM_PAINT:
      if (object != nullptr) {
        object->paint(window);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CandidateWindow::paint(HWND window) {
  PAINTSTRUCT ps{};
  HDC const dc = BeginPaint(window, &ps);
  if (dc == nullptr) return;
  auto const scaled = [this](int value) { return static_cast<LONG>(common::ScaleToDpi(value, dpi)); };
  GdiHandle const font(CreateFontW(-scaled(kFontHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                   L"Segoe UI"));
  HGDIOBJ const oldFont = font ? SelectObject(dc, font.get()) : nullptr;
  SetBkMode(dc, TRANSPARENT);

  RECT client{};
  GetClientRect(window, &client);
  DrawLine(dc, header, RECT{scaled(10), scaled(8), client.right - scaled(10), scaled(35)}, RGB(90, 90, 90));
  for (size_t i = 0; i < lines.size(); ++i) {
    LONG const top = scaled(40) + scaled(kRowHeight) * static_cast<LONG>(i);
    RECT const row{scaled(8), top, client.right - scaled(8), top + scaled(kRowHeight)};
    if (selected >= 0 && static_cast<size_t>(selected) == i) {
      if (GdiHandle const fill(CreateSolidBrush(RGB(233, 241, 255))); fill) {
        FillRect(dc, &row, static_cast<HBRUSH>(fill.get()));
      }
    }
    DrawLine(dc, lines[i].text, RECT{scaled(14), row.top + scaled(4), row.right - scaled(6), row.top + scaled(26)},
             RGB(20, 30, 45));
    DrawLine(dc, lines[i].gloss, RECT{scaled(14), row.top + scaled(29), row.right - scaled(6), row.bottom - scaled(3)},
             RGB(60, 70, 85));
  }

  if (oldFont != nullptr) SelectObject(dc, oldFont);  // before the font is deleted
  EndPaint(window, &ps);
}

}  // namespace wendrake::ime
