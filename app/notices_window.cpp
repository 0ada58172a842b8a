// The notices window: the cached service notices in one read-only text, and a close button. Made at
// the first opening, then only hidden and shown again with a fresh text.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/toolkit.h"

namespace wendrake::app {

namespace {

// The command id the close button sends; NoticeProc hides the window when a WM_COMMAND carries it,
// and lets any other command fall through to the default procedure.
constexpr int kCloseId = 110;
// The window is created with these unscaled sizes, and SizeForClient then resizes it for the
// window's DPI once that DPI is known.
constexpr int kWidthDips = 600;
constexpr int kHeightDips = 420;
// The smallest size the user can drag the window to; WM_GETMINMAXINFO scales it and caps it to the
// monitor's work area.
constexpr int kMinWidthDips = 300;
constexpr int kMinHeightDips = 220;
// Sent to the field with EM_LIMITTEXT before any text is set, so the field's own text limit does
// not cut long notice lists.
constexpr WPARAM kTextLimit = 0x20000;

// Expects the RECT as ComputeNoticeGeometry fills it: right and bottom hold the width and height,
// not the edges. A null control is skipped, as after a failed creation or WM_NCDESTROY.
void Move(HWND control, RECT const& place) {
  if (control) MoveWindow(control, place.left, place.top, place.right, place.bottom, TRUE);
}

}  // namespace

namespace detail {

// Example with m = 16, h = 32 and buttonWidth = 90 on a 600 by 420 client: field {16, 16, 568,
// 340}, ending at 356, and button {494, 372, 90, 32}. One margin separates the field from the
// button row.
NoticeGeometry ComputeNoticeGeometry(int width, int height, UINT dpi) {
  int const m = Scale(16, dpi);
  int const h = Scale(32, dpi);
  int const buttonWidth = Scale(90, dpi);
  NoticeGeometry g{};
  // The max(1) keeps both sizes positive when the client shrinks below the margins.
  g.field = {m, m, std::max(1, width - 2 * m), std::max(1, height - h - 3 * m)};
  // The button is right-aligned on the bottom row; max(m) stops it passing the left or top margin
  // on a very small client.
  g.button = {std::max(m, width - m - buttonWidth), std::max(m, height - h - m), buttonWidth, h};
  return g;
}

}  // namespace detail

bool App::CreateNoticeWindow() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = NoticeProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = largeIcon;
  windowClass.hIconSm = smallIcon;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kNoticesClass;
  // Only a registration made by this call sets noticesClassRegistered. A class left registered by
  // an earlier creation is accepted, and any other failure abandons the window.
  if (RegisterClassExW(&windowClass)) {
    noticesClassRegistered = true;
  } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  // Owned by settingsWindow. Passing `this` as the creation parameter lets AttachedApp connect the
  // window to this App during its first messages.
  HWND const window = CreateWindowExW(WS_EX_TOOLWINDOW, kNoticesClass, L"言屿 · 公告",
                                      WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                      CW_USEDEFAULT, kWidthDips, kHeightDips, settingsWindow, nullptr, instance, this);
  if (!window) return false;
  // Assigned before the controls are made, so that on the failure path below WM_NCDESTROY
  // recognises this window and clears all three handles.
  noticesWindow = window;
  noticesField = Control(window, L"EDIT", L"", ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_TABSTOP, 0);
  noticesCloseButton = Control(window, L"BUTTON", L"关闭", WS_TABSTOP, kCloseId);
  if (!noticesField || !noticesCloseButton) {
    DestroyWindow(window);  // its WM_NCDESTROY forgets the handles
    return false;
  }
  SendMessageW(noticesField, EM_LIMITTEXT, kTextLimit, 0);
  UINT const dpi = GetDpiForWindow(window);
  // GetDpiForWindow answers 0 on failure; falling back to 96 keeps later scaling defined.
  noticesDpi = dpi == 0 ? 96 : dpi;
  SetFont(window, noticesDpi, noticesFont);
  SizeForClient(window, kWidthDips, kHeightDips, noticesDpi);
  return true;
}

// Shows only a cached list that is still valid and not empty, and otherwise returns silently.
// Command 108 decides whether to fetch a fresh list first.
void App::OpenNoticeWindow() {
  if (exiting.load() || Now() >= noticesValidUntil || notices.empty()) return;
  // The window is made lazily at the first opening; later openings reuse the hidden window and
  // replace its text.
  if (!noticesWindow && !CreateNoticeWindow()) return;
  std::wstring text;
  std::vector<std::string> ids;
  ids.reserve(notices.size());
  for (auto const& notice : notices) {
    // The multiline edit needs CR LF; a blank line separates consecutive notices.
    text += Wide(notice.title) + L"\r\n" + Wide(notice.body) + L"\r\n\r\n";
    ids.push_back(notice.id);
  }
  Invalidate(true);  // showing notices ends the learning round
  SetWindowTextW(noticesField, text.c_str());
  // Laid out before it is shown, so the field and button fit the current client size and DPI.
  LayoutNoticeWindow();
  ConstrainWindow(noticesWindow);
  ShowWindow(noticesWindow, SW_SHOW);
  SetForegroundWindow(noticesWindow);
  // The ids are marked read only after the text is in the field and the window is shown.
  if (releaseManager) releaseManager->markRead(ids);
  if (noticesButton) SetWindowTextW(noticesButton, L"查看公告");
}

void App::LayoutNoticeWindow() {
  if (!noticesWindow) return;
  RECT client{};
  GetClientRect(noticesWindow, &client);
  detail::NoticeGeometry const g = detail::ComputeNoticeGeometry(client.right, client.bottom, noticesDpi);
  Move(noticesField, g.field);
  Move(noticesCloseButton, g.button);
}

LRESULT CALLBACK App::NoticeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  App* const app = detail::AttachedApp(window, message, lParam);
  if (!app) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(
          app->ControlColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    case WM_SIZE: app->LayoutNoticeWindow(); return 0;
    case WM_DRAWITEM:
      if (!lParam) break;
      return app->DrawCardButton(*reinterpret_cast<DRAWITEMSTRUCT const*>(lParam));
    // Example: if the scaled minimum is 450 pixels wide on a 400-pixel-wide work area, the minimum
    // becomes 400, so the minimum is never larger than the screen.
    case WM_GETMINMAXINFO: {
      auto* const info = reinterpret_cast<MINMAXINFO*>(lParam);
      if (!info) return 0;
      RECT const work = detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
      UINT const dpi = app->noticesDpi;
      SIZE const minimum =
          detail::OuterSize(window, detail::Scale(kMinWidthDips, dpi), detail::Scale(kMinHeightDips, dpi), dpi);
      info->ptMinTrackSize = {std::min<LONG>(minimum.cx, std::max<LONG>(1, work.right - work.left)),
                              std::min<LONG>(minimum.cy, std::max<LONG>(1, work.bottom - work.top))};
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) != kCloseId) break;
      ShowWindow(window, SW_HIDE);
      return 0;
    // Closing only hides the window, so the next opening reuses it.
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    // When LOWORD(lParam) is set, wParam is the control to focus; otherwise a non-zero wParam asks
    // for the previous tab stop and zero for the next.
    case WM_NEXTDLGCTL: {
      // A multiline edit answers Tab by asking its parent for the next control, as a dialog would
      // give it: without this the focus never leaves the text.
      HWND const next = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                       : GetNextDlgTabItem(window, GetFocus(), wParam != 0);
      if (next) SetFocus(next);
      return 0;
    }
    // Font and size change first; then ConstrainWindow and the layout run, so the controls are
    // placed with the new DPI and the final size.
    case WM_DPICHANGED: {
      UINT const dpi = HIWORD(wParam);
      app->noticesDpi = dpi == 0 ? 96 : dpi;
      app->SetFont(window, app->noticesDpi, app->noticesFont);
      if (auto const* suggested = reinterpret_cast<RECT const*>(lParam)) {
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOACTIVATE | SWP_NOZORDER);
      }
      app->ConstrainWindow(window);
      app->LayoutNoticeWindow();
      return 0;
    }
    // Only a change of the work area matters here; it is handled exactly like a display change.
    case WM_SETTINGCHANGE:
      if (wParam != SPI_SETWORKAREA) break;
      [[fallthrough]];
    case WM_DISPLAYCHANGE:
      app->ConstrainWindow(window);
      app->LayoutNoticeWindow();
      return 0;
    // The handles are cleared only for the window currently recorded, so a stray destroy of
    // another window cannot wipe them.
    case WM_NCDESTROY:
      if (window == app->noticesWindow) {
        app->noticesWindow = nullptr;
        app->noticesField = nullptr;
        app->noticesCloseButton = nullptr;
      }
      break;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace wendrake::app
