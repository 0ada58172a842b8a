// The window toolkit: child controls, fonts, colours, owner-drawn buttons, placement and DPI.
#include "app/toolkit.h"

#include <commctrl.h>

#include <algorithm>
#include <array>

#include "app/app.h"
#include "common/dpi.h"

namespace wendrake::app {

namespace detail {

int Scale(int dips, UINT dpi) { return common::ScaleToDpi(dips, dpi); }

void SetText(HWND control, std::wstring const& text) {
  if (control) SetWindowTextW(control, text.c_str());
}

App* AttachedApp(HWND window, UINT message, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW const*>(lParam)->lpCreateParams));
  }
  return reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

HFONT MakeFont(int heightDips, int weight, UINT dpi) {
  return CreateFontW(-Scale(heightDips, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI");
}

ButtonLook ButtonColours(ButtonRole role, UINT itemState, bool hot) {
  // A disabled button looks the same whatever its role, so a blue button always means "usable".
  if (itemState & ODS_DISABLED) return {kTint, kDisabledButtonText};
  bool const primary = role == ButtonRole::Primary;
  COLORREF const text = primary ? kWhite : role == ButtonRole::Accent ? kPrimary : kText;
  if (itemState & ODS_SELECTED) return {primary ? kPrimaryPressed : kPlainPressed, text};
  if (hot) return {primary ? kPrimaryHot : kAccent, text};
  return {primary ? kPrimary : role == ButtonRole::Accent ? kAccent : kTint, text};
}

RECT WorkArea(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  RECT work{};
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return work;
  return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

SIZE OuterSize(HWND window, int clientWidth, int clientHeight, UINT dpi) {
  RECT rect{0, 0, std::max(1, clientWidth), std::max(1, clientHeight)};
  DWORD const style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  DWORD const exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (!AdjustWindowRectExForDpi(&rect, style, FALSE, exStyle, dpi == 0 ? 96 : dpi)) {
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

RECT FitToWorkArea(RECT rect, RECT const& work) {
  LONG const workWidth = work.right - work.left;
  LONG const workHeight = work.bottom - work.top;
  if (workWidth <= 0 || workHeight <= 0) return rect;
  LONG const width = std::clamp<LONG>(rect.right - rect.left, 1, workWidth);
  LONG const height = std::clamp<LONG>(rect.bottom - rect.top, 1, workHeight);
  LONG const left = std::clamp<LONG>(rect.left, work.left, work.right - width);
  LONG const top = std::clamp<LONG>(rect.top, work.top, work.bottom - height);
  return {left, top, left + width, top + height};
}

LRESULT BorderHit(POINT point, RECT const& client, int border) {
  bool const left = point.x < client.left + border;
  bool const right = point.x >= client.right - border;
  bool const top = point.y < client.top + border;
  bool const bottom = point.y >= client.bottom - border;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  return HTNOWHERE;
}

bool MoveWithoutActivation(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_WINDOWPOSCHANGING && lParam) reinterpret_cast<WINDOWPOS*>(lParam)->flags |= SWP_NOACTIVATE;
  if (message != WM_NCLBUTTONDOWN || wParam != HTCAPTION) return false;
  SendMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam);
  return true;
}

}  // namespace detail

namespace {

UINT WindowDpi(HWND window) {
  UINT const dpi = window ? GetDpiForWindow(window) : 0;
  return dpi == 0 ? 96 : dpi;
}

void Apply(HWND window, RECT const& rect) {
  SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOACTIVATE | SWP_NOZORDER);
}

void Replace(HFONT& slot, HFONT made) {
  if (!made) return;
  if (slot) DeleteObject(slot);
  slot = made;
}

void Give(HWND control, HFONT font) {
  if (control && font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

}  // namespace

bool App::IsSettingsChild(HWND parent) const {
  return parent && (parent == settingsWindow || parent == settingsContent);
}

HWND App::Control(HWND parent, wchar_t const* className, wchar_t const* text, DWORD style, int id) {
  bool const pushButton = wcscmp(className, L"BUTTON") == 0 && (style & 0xF) != BS_AUTOCHECKBOX;
  // WS_DISABLED is bit 27, above the kept range, so it is carried over on its own: a button made
  // disabled stays disabled.
  if (pushButton) style = (style & (0x3FFFF0 | WS_DISABLED)) | BS_OWNERDRAW;
  bool const settingsChild = IsSettingsChild(parent);
  if (settingsChild) style |= WS_CLIPSIBLINGS;
  HWND const control = CreateWindowExW(0, className, text, style | WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, parent,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  HFONT font = settingsFont;
  if (parent && parent == card) {
    font = cardFont;
    if (id == 208 && translationFont) font = translationFont;
    if ((id == 206 || id == 207 || id == 209 || id == 210) && cardSmallFont) font = cardSmallFont;
  }
  if (!control) return nullptr;
  Give(control, font);
  if (settingsChild) SetWindowSubclass(control, SettingsControlProc, 0x57445301, reinterpret_cast<DWORD_PTR>(this));
  if (pushButton) SetWindowSubclass(control, CardButtonProc, 1, reinterpret_cast<DWORD_PTR>(this));
  if (wcscmp(className, L"EDIT") == 0) {
    int const margin = detail::Scale(2, WindowDpi(parent));
    SendMessageW(control, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(margin, margin));
  }
  return control;
}

BOOL CALLBACK App::SetChildFont(HWND child, LPARAM font) {
  SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  return TRUE;
}

void App::SetFont(HWND window, UINT dpi, HFONT& slot) {
  HFONT const made = detail::MakeFont(14, FW_NORMAL, dpi);
  if (!made) return;
  EnumChildWindows(window, SetChildFont, reinterpret_cast<LPARAM>(made));
  Replace(slot, made);
  if (window == settingsWindow) SetSettingsRoleFonts();
  if (window == card) {
    Replace(translationFont, detail::MakeFont(20, FW_NORMAL, dpi));
    Give(translationField, translationFont);
    Replace(cardSmallFont, detail::MakeFont(13, FW_NORMAL, dpi));
    for (HWND control : {sourceField, sourceLabel, noteField, cardTitle}) Give(control, cardSmallFont);
  }
}

void App::SetWordFont() {
  if (!wordPanel) return;
  UINT const dpi = GetDpiForWindow(wordPanel);
  HFONT const made = detail::MakeFont(14, FW_NORMAL, dpi);
  if (!made) return;
  EnumChildWindows(wordPanel, SetChildFont, reinterpret_cast<LPARAM>(made));
  Replace(wordFont, made);
  Replace(wordTitleFont, detail::MakeFont(22, FW_SEMIBOLD, dpi));
  Give(wordTitle, wordTitleFont);
  Replace(wordSmallFont, detail::MakeFont(12, FW_NORMAL, dpi));
  for (HWND control : {wordHeading, sentenceLabel, aiNoteField, readWordButton, readSentenceButton, aiButton,
                       closeButton}) {
    Give(control, wordSmallFont);
  }
}

void App::SetSettingsRoleFonts() {
  Replace(headingFont, detail::MakeFont(20, FW_SEMIBOLD, settingsDpi));
  for (HWND control : {titleLabel, pageHeading}) Give(control, headingFont);
  Replace(smallFont, detail::MakeFont(12, FW_NORMAL, settingsDpi));
  for (HWND control : {subtitleLabel, cloudLearningNote, autoTranslateNote, versionLabel, updateNote}) {
    Give(control, smallFont);
  }
}

HBRUSH App::ControlColor(HWND control, HDC dc) {
  bool const tinted = control && (control == sourceField || control == sentenceField || control == statusField ||
                                  control == updateStatusField);
  std::array const muted{subtitleLabel, cloudLearningNote, autoTranslateNote, versionLabel,  updateNote,
                         cardTitle,     sourceLabel,       sourceField,       noteField,     wordHeading,
                         sentenceLabel, sentenceField,     aiNoteField};
  bool const isMuted = control && std::find(muted.begin(), muted.end(), control) != muted.end();
  COLORREF const colour = isMuted ? detail::kMutedText : detail::kText;
  SetTextColor(dc, IsWindowEnabled(control) ? colour : detail::kDisabledText);
  SetBkColor(dc, tinted ? detail::kTint : detail::kWhite);
  SetBkMode(dc, OPAQUE);
  if (tinted && tintBrush) return tintBrush;
  return whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
}

bool App::DrawCardButton(DRAWITEMSTRUCT const& item) {
  if (item.CtlType != ODT_BUTTON) return false;
  HWND const button = item.hwndItem;
  int const id = static_cast<int>(item.CtlID);
  wchar_t caption[160]{};
  if (id == 211) {
    wcscpy(caption, speechKind == 1 && speechPlaying ? L"停止" : L"朗读");
  } else {
    GetWindowTextW(button, caption, 160);
  }
  detail::ButtonRole role = detail::ButtonRole::Plain;
  if (id == 109 || id == 200 || id == 213 || id == 222) {
    role = detail::ButtonRole::Primary;
  } else if (id == 201 || (id == 120 && !updatePage) || (id == 122 && updatePage)) {
    role = detail::ButtonRole::Accent;
  }
  detail::ButtonLook const look = detail::ButtonColours(role, item.itemState, hotButton && hotButton == button);
  HDC const dc = item.hDC;
  RECT rect = item.rcItem;
  HBRUSH const background = id >= 120 && id <= 122 && tintBrush ? tintBrush
                            : whiteBrush                         ? whiteBrush
                                                                 : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  FillRect(dc, &rect, background);
  if (HBRUSH const fill = CreateSolidBrush(look.fill)) {
    HGDIOBJ const oldBrush = SelectObject(dc, fill);
    HGDIOBJ const oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    int const corner = detail::Scale(10, WindowDpi(button));
    RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, corner, corner);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(fill);
  }
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0));
  if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  HGDIOBJ const oldFont = SelectObject(dc, font);
  COLORREF const oldText = SetTextColor(dc, look.text);
  int const oldMode = SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, caption, -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SetBkMode(dc, oldMode);
  SetTextColor(dc, oldText);
  SelectObject(dc, oldFont);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_DISABLED)) {
    RECT focus = rect;
    InflateRect(&focus, -2, -2);
    DrawFocusRect(dc, &focus);
  }
  return true;
}

LRESULT CALLBACK App::CardButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                     DWORD_PTR data) {
  auto* const app = reinterpret_cast<App*>(data);
  HWND const parent = GetParent(button);
  bool const noActivate = parent && (parent == app->card || parent == app->wordPanel);
  switch (message) {
    case WM_MOUSEACTIVATE:
      if (noActivate) return MA_NOACTIVATE;
      break;
    case WM_MOUSEMOVE:
      if (app->hotButton != button) {
        if (app->hotButton) InvalidateRect(app->hotButton, nullptr, FALSE);
        app->hotButton = button;
        InvalidateRect(button, nullptr, FALSE);
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
      }
      break;
    case WM_MOUSELEAVE:
      if (app->hotButton == button) {
        app->hotButton = nullptr;
        InvalidateRect(button, nullptr, FALSE);
      }
      // Pressed and left: the press is given up (the button's own capture handling draws it plain
      // again). Under Wine a release away from a button of a window that is not in the foreground
      // never reaches the button's capture, which left it drawn pressed until the next click.
      if (noActivate && GetCapture() == button) ReleaseCapture();
      break;
    case WM_NCDESTROY:
      if (app->hotButton == button) app->hotButton = nullptr;
      RemoveWindowSubclass(button, CardButtonProc, 1);
      break;
    default: break;
  }
  return DefSubclassProc(button, message, wParam, lParam);
}

void App::RoundedPanel(HDC dc, RECT rect, COLORREF fill, COLORREF border, UINT dpi) {
  HBRUSH const brush = CreateSolidBrush(fill);
  HPEN const pen = CreatePen(PS_SOLID, 1, border);
  HGDIOBJ const oldBrush = brush ? SelectObject(dc, brush) : nullptr;
  HGDIOBJ const oldPen = pen ? SelectObject(dc, pen) : nullptr;
  int const corner = detail::Scale(12, dpi);
  RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, corner, corner);
  if (oldPen) SelectObject(dc, oldPen);
  if (oldBrush) SelectObject(dc, oldBrush);
  if (pen) DeleteObject(pen);
  if (brush) DeleteObject(brush);
}

void App::UpdateCardScrollBar(HWND edit) {
  RECT client{};
  if (!edit || !GetClientRect(edit, &client) || client.bottom - client.top <= 0) return;
  HDC const dc = GetDC(edit);
  if (!dc) return;
  HGDIOBJ const oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  bool const measured = GetTextMetricsW(dc, &metrics);
  SelectObject(dc, oldFont);
  ReleaseDC(edit, dc);
  if (!measured) return;
  int const lineHeight = std::max(1, static_cast<int>(metrics.tmHeight + metrics.tmExternalLeading));
  int const visible = std::max(1, static_cast<int>(client.bottom - client.top) / lineHeight);
  auto const lines = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
  ShowScrollBar(edit, SB_VERT, visible < lines);
}

void App::Place(HWND child, int x, int y, int width, int height) {
  if (!child) return;
  HWND const parent = GetParent(child);
  RECT bounds{};
  if (parent) GetClientRect(parent, &bounds);
  x = std::clamp(x, 0, static_cast<int>(std::max<LONG>(0, bounds.right)));
  width = std::clamp(width, 0, static_cast<int>(bounds.right) - x);
  y = std::clamp(y, 0, static_cast<int>(std::max<LONG>(0, bounds.bottom)));
  height = std::clamp(height, 0, static_cast<int>(bounds.bottom) - y);
  bool const shown = width > 0 && height > 0;
  if (IsSettingsChild(parent)) {
    // The layout redraws once at its end.
    SetWindowPos(child, nullptr, x, y, width, height,
                 SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOCOPYBITS |
                     (shown ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
  } else {
    // The card lays out several times per refresh and a move costs about 0.1 ms under Wine even when
    // nothing changes, so a child already in place is left alone.
    RECT current{};
    GetWindowRect(child, &current);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&current), 2);
    if (current.left != x || current.top != y || current.right - current.left != width ||
        current.bottom - current.top != height) {
      SetWindowPos(child, nullptr, x, y, width, height, SWP_NOACTIVATE | SWP_NOZORDER);
    }
    ShowWindow(child, shown ? SW_SHOWNOACTIVATE : SW_HIDE);
  }
}

void App::ConstrainWindow(HWND window) {
  RECT rect{};
  if (!window || !GetWindowRect(window, &rect)) return;
  Apply(window, detail::FitToWorkArea(rect, detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST))));
}

void App::SizeForClient(HWND window, int width, int height, UINT dpi) {
  RECT rect{};
  if (!window || !GetWindowRect(window, &rect)) return;
  SIZE size{detail::Scale(width, dpi), detail::Scale(height, dpi)};
  // The card and the word panel have no frame: their whole window is client area.
  if (window != card && window != wordPanel) size = detail::OuterSize(window, size.cx, size.cy, dpi);
  RECT const wanted{rect.left, rect.top, rect.left + size.cx, rect.top + size.cy};
  Apply(window,
        detail::FitToWorkArea(wanted, detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST))));
}

void App::LimitSizing(HWND window, MINMAXINFO* info, bool isCard) {
  if (!info) return;
  RECT const work = detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
  LONG const workWidth = std::max<LONG>(1, work.right - work.left);
  LONG const workHeight = std::max<LONG>(1, work.bottom - work.top);
  SIZE minimum{};
  if (isCard) {
    UINT const dpi = cardDpi;
    if (cardDismissed || cardWaiting) {
      minimum = {detail::Scale(112, dpi), detail::Scale(36, dpi)};
    } else {
      minimum = {detail::Scale(280, dpi), detail::Scale(cardExpanded ? 260 : 92, dpi)};
    }
  } else {
    minimum = detail::OuterSize(window, detail::Scale(380, settingsDpi), detail::Scale(320, settingsDpi), settingsDpi);
  }
  info->ptMinTrackSize = {std::min(minimum.cx, workWidth), std::min(minimum.cy, workHeight)};
  info->ptMaxTrackSize = {workWidth, workHeight};
}

void App::ChangeDpi(HWND window, UINT dpi, RECT const& suggested, bool isCard) {
  if (dpi == 0) dpi = 96;
  if (isCard) {
    cardDpi = dpi;
    SetFont(window, dpi, cardFont);
  } else {
    settingsScroll = MulDiv(settingsScroll, static_cast<int>(dpi), static_cast<int>(settingsDpi ? settingsDpi : 96));
    settingsDpi = dpi;
    SetFont(window, dpi, settingsFont);
  }
  Apply(window, detail::FitToWorkArea(suggested, detail::WorkArea(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST))));
  if (isCard) {
    LayoutLearning();
  } else {
    LayoutSettings();
  }
}

void App::ApplyCardChrome() {
  HMODULE const dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dwm) return;
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, void const*, DWORD);
  auto const set = reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
  if (set) {
    for (HWND window : {settingsWindow, card, wordPanel}) {
      if (!window) continue;
      DWORD const round = 2;
      DWORD const dark = 0;
      DWORD const border = detail::kBorder;
      set(window, 33, &round, sizeof round);
      set(window, 20, &dark, sizeof dark);
      set(window, 34, &border, sizeof border);
    }
  }
  FreeLibrary(dwm);
}

namespace ui {

HICON BrandIcon(HINSTANCE instance, bool large, bool& owned) {
  owned = false;
  if (HMODULE const controls = GetModuleHandleW(L"comctl32.dll")) {
    using LoadMetric = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, HICON*);
    auto const load = reinterpret_cast<LoadMetric>(reinterpret_cast<void*>(GetProcAddress(controls, "LoadIconMetric")));
    HICON icon = nullptr;
    if (load && SUCCEEDED(load(instance, MAKEINTRESOURCEW(1), large ? LIM_LARGE : LIM_SMALL, &icon)) && icon) {
      owned = true;
      return icon;
    }
  }
  int const width = GetSystemMetrics(large ? SM_CXICON : SM_CXSMICON);
  int const height = GetSystemMetrics(large ? SM_CYICON : SM_CYSMICON);
  if (HANDLE const icon = LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)) {
    owned = true;
    return static_cast<HICON>(icon);
  }
  return LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace ui

}  // namespace wendrake::app
