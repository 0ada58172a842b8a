// The settings window's controls, layout, painting and scrolling.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <array>

#include "app/app.h"
#include "app/toolkit.h"
#include "build_config.h"

namespace wendrake::app {

namespace {

// 'W','D','S',1 with 'W' in the high byte.
constexpr UINT_PTR kSettingsSubclass = 0x57445301;
// Moves and shows a control without repainting it; LayoutSettings ends with one RedrawWindow of
// the whole window instead.
constexpr UINT kPlaceFlags = SWP_NOCOPYBITS | SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOZORDER;
// Shows or hides a control while keeping its position and size.
constexpr UINT kToggleFlags = SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE;

void Toggle(HWND control, bool shown) {
  if (control) SetWindowPos(control, nullptr, 0, 0, 0, 0, kToggleFlags | (shown ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

}  // namespace

namespace detail {

// Example with Scale returning its input, width 400 and height 500: margin 20, innerWidth 360,
// contentTop 104, tabTop 64, tabs 352, tabLeft {20, 204}, tabWidth {176, 176}. With tabs 353 the
// widths are 176 and 177, so the two tabs always sum to tabs.
SettingsGeometry ComputeSettingsGeometry(int width, int height, UINT dpi) {
  auto const s = [dpi](int dips) { return Scale(dips, dpi); };
  SettingsGeometry g;
  height = std::max(0, height);
  // A compact window hides the title and subtitle and moves the tabs up to 12 and the content to
  // 58 scaled units.
  g.compact = height < s(260);
  // The margin is at most a quarter of the width, so a narrow window keeps half its width for
  // content.
  g.margin = std::min(width / 4, s(20));
  g.innerWidth = std::max(1, width - 2 * g.margin);
  // Clipped to the height so the content pane never starts below the client area.
  g.contentTop = std::min(height, s(g.compact ? 58 : 104));
  g.tabTop = s(g.compact ? 12 : 64);
  int const gap = s(8);
  int const tabs = std::max(0, g.innerWidth - gap);
  for (int k = 0; k < 2; ++k) {
    g.tabLeft[k] = g.margin + k * gap + k * tabs / 2;
    g.tabWidth[k] = (k + 1) * tabs / 2 - k * tabs / 2;
  }
  return g;
}

}  // namespace detail

// Null fields are ignored. A hidden field skips the scroll bar update, which LayoutSettings
// performs when the field is placed.
void App::SetStatusText(HWND field, std::wstring const& text) {
  if (!field) return;
  SetWindowTextW(field, text.c_str());
  // A long message needs the bar, a short one must lose a stale bar.
  if (IsWindowVisible(field)) UpdateCardScrollBar(field);
}

// The title, subtitle and tabs sit on settingsWindow; everything else sits on settingsContent,
// which scrolls. The ids match the cases in Command, and the install button starts disabled.
void App::CreateSettingsControls() {
  HWND const w = settingsWindow;
  HWND const p = settingsContent;
  titleLabel = Control(w, L"STATIC", L"言屿", 0, 0);
  subtitleLabel = Control(w, L"STATIC", L"让日常输入成为英语练习", 0, 0);
  learningTab = Control(w, L"BUTTON", L"学习", WS_GROUP | WS_TABSTOP, 120);
  updateTab = Control(w, L"BUTTON", L"更新", WS_TABSTOP, 122);
  pageHeading = Control(p, L"STATIC", L"英语学习", 0, 0);
  cloudLearningBox = Control(p, L"BUTTON", L"开启云端学习", BS_AUTOCHECKBOX | WS_TABSTOP, 100);
  cloudLearningNote = Control(p, L"STATIC", L"仅翻译或 AI 查词时发送本轮内容；每次启动关闭。", 0, 0);
  autoTranslateBox = Control(p, L"BUTTON", L"选词完成后自动翻译", BS_AUTOCHECKBOX | WS_TABSTOP, 101);
  autoTranslateNote = Control(p, L"STATIC", L"输入停顿后显示英文；每次启动关闭。", 0, 0);
  DWORD const field = ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL;
  statusField = Control(p, L"EDIT", L"", field, 0);
  checkUpdatesButton = Control(p, L"BUTTON", L"检查更新", WS_TABSTOP, 107);
  noticesButton = Control(p, L"BUTTON", L"查看公告", WS_TABSTOP, 108);
  installButton = Control(p, L"BUTTON", L"安装新版本", WS_TABSTOP | WS_DISABLED, 109);
  std::wstring const version = L"当前版本 " + std::wstring(kVersionW);
  versionLabel = Control(p, L"STATIC", version.c_str(), 0, 0);
  updateStatusField = Control(p, L"EDIT", L"更新安装前会校验签名与文件。", field, 0);
  updateNote = Control(p, L"STATIC", L"不会自动安装。新版本需你确认后才下载。", 0, 0);
  SetFont(settingsWindow, settingsDpi, settingsFont);
}

// Moving settingsContent sends WM_SIZE, which calls LayoutSettings again; layingOut blocks that
// re-entry. SettingsControlProc also ignores focus changes while it is set.
void App::LayoutSettings() {
  if (!settingsWindow || !pageHeading || layingOut) return;
  layingOut = true;
  UINT const dpi = settingsDpi;
  auto const s = [dpi](int dips) { return detail::Scale(dips, dpi); };
  RECT client{};
  GetClientRect(settingsWindow, &client);
  int const width = client.right;
  int const height = std::max<int>(0, client.bottom);
  detail::SettingsGeometry const g = detail::ComputeSettingsGeometry(width, height, dpi);
  int const margin = g.margin;
  int const gap = s(8);
  Toggle(titleLabel, !g.compact);
  Toggle(subtitleLabel, !g.compact);
  if (!g.compact) {
    if (titleLabel) SetWindowPos(titleLabel, nullptr, margin, s(13), s(80), s(28), kPlaceFlags);
    if (subtitleLabel) {
      SetWindowPos(subtitleLabel, nullptr, margin + s(86), s(22), std::max(0, g.innerWidth - s(196)), s(18),
                   kPlaceFlags);
    }
  }
  HWND const tabs[] = {learningTab, updateTab};
  for (int k = 0; k < 2; ++k) {
    if (tabs[k]) SetWindowPos(tabs[k], nullptr, g.tabLeft[k], g.tabTop, g.tabWidth[k], s(30), kPlaceFlags);
  }
  if (settingsContent) {
    SetWindowPos(settingsContent, nullptr, 0, g.contentTop, std::max(1, width), std::max(1, height - g.contentTop),
                 SWP_NOCOPYBITS | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOZORDER);
  }
  // The content is at least the page's height, and the scroll is clamped to 0 through content
  // minus page. Example: page 200 and content 368 allow positions 0 to 168.
  pageHeight = height - g.contentTop;
  settingsContentHeight = std::max(pageHeight, std::max(0, s(updatePage ? 320 : 368)));
  settingsScroll = std::clamp(settingsScroll, 0, settingsContentHeight - pageHeight);
  if (settingsContent) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    // nMax is inclusive, hence the minus one; a page of at least the whole range leaves nothing to
    // scroll.
    info.nMax = settingsContentHeight < 2 ? 0 : settingsContentHeight - 1;
    info.nPage = static_cast<UINT>(std::max(0, pageHeight));
    info.nPos = settingsScroll;
    SetScrollInfo(settingsContent, SB_VERT, &info, TRUE);
  }
  // Hides the other page's controls; the shown page's controls are made visible by put through
  // SWP_SHOWWINDOW.
  std::array const learning{cloudLearningBox, cloudLearningNote, autoTranslateBox, autoTranslateNote, statusField};
  std::array const update{versionLabel, checkUpdatesButton, noticesButton, installButton, updateStatusField, updateNote};
  for (HWND control : updatePage ? std::vector<HWND>(learning.begin(), learning.end())
                                 : std::vector<HWND>(update.begin(), update.end())) {
    Toggle(control, false);
  }
  RECT pane{};
  if (settingsContent) GetClientRect(settingsContent, &pane);
  int const contentWidth = std::max(1, static_cast<int>(pane.right) - 2 * margin);
  int const top = settingsScroll;
  // y and h are in unscaled units and scaled here; y is shifted up by the scroll. x and w are
  // already pixels.
  auto const put = [&](HWND control, int x, int y, int w, int h) {
    if (control) SetWindowPos(control, nullptr, x, s(y) - top, w, std::max(1, s(h)), kPlaceFlags);
  };
  SetWindowTextW(pageHeading, updatePage ? L"更新与公告" : L"英语学习");
  put(pageHeading, margin, 18, contentWidth, 28);
  if (!updatePage) {
    int const indented = std::max(1, contentWidth - s(22));
    put(cloudLearningBox, margin, 60, contentWidth, 28);
    put(cloudLearningNote, margin + s(22), 94, indented, 32);
    put(autoTranslateBox, margin, 142, contentWidth, 28);
    put(autoTranslateNote, margin + s(22), 176, indented, 28);
    put(statusField, margin, 280, contentWidth, 68);
  } else {
    int const half = std::max(1, (contentWidth - gap) / 2);
    put(versionLabel, margin, 56, contentWidth, 22);
    put(checkUpdatesButton, margin, 94, half, 36);
    put(noticesButton, margin + gap + half, 94, std::max(1, contentWidth - half - gap), 36);
    put(installButton, margin, 146, std::max(1, std::min(s(172), contentWidth)), 36);
    put(updateStatusField, margin, 200, contentWidth, 68);
    put(updateNote, margin, 280, contentWidth, 28);
  }
  // Runs after placement, so each visible status field's bar matches its new size.
  for (HWND field : {statusField, updateStatusField}) {
    if (field && IsWindowVisible(field)) UpdateCardScrollBar(field);
  }
  // Cleared before the redraw. Every placement used SWP_NOREDRAW, so this one pass repaints the
  // frame and all children.
  layingOut = false;
  RedrawWindow(settingsWindow, nullptr, nullptr,
               RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
}

// Serves both the settings window and the content pane: both are filled white. Only settingsWindow
// also gets the tab strip and the border line at the top of the content.
void App::PaintSettings(HWND window) {
  PAINTSTRUCT paint{};
  HDC const dc = BeginPaint(window, &paint);
  if (!dc) return;
  RECT client{};
  GetClientRect(window, &client);
  FillRect(dc, &client, whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  if (window == settingsWindow) {
    int const width = client.right;
    int const height = std::max<int>(0, client.bottom);
    detail::SettingsGeometry const g = detail::ComputeSettingsGeometry(width, height, settingsDpi);
    RECT const strip{g.margin, g.tabTop, std::max(g.margin, width - g.margin), g.tabTop + detail::Scale(30, settingsDpi)};
    RoundedPanel(dc, strip, detail::kTint, detail::kTint, settingsDpi);
    int const edge = std::min(height, g.contentTop);
    // The line sits on the last row above the content, and at row 0 when the edge is within the
    // first two rows.
    int const y = edge < 2 ? 0 : edge - 1;
    RECT const line{0, y, width, y + 1};
    // The brush is created and deleted within each paint.
    if (HBRUSH const border = CreateSolidBrush(detail::kBorder)) {
      FillRect(dc, &line, border);
      DeleteObject(border);
    }
  }
  EndPaint(window, &paint);
}

// Scrolling moves the controls through a new layout, and only when the clamped position actually
// changes.
void App::SetSettingsScroll(int position) {
  position = std::clamp(position, 0, std::max(0, settingsContentHeight - pageHeight));
  if (position == settingsScroll) return;
  settingsScroll = position;
  LayoutSettings();
}

// A line is 24 scaled units and a page is the page height minus one line, but at least one line; a
// dragged thumb is read with SIF_TRACKPOS.
void App::ScrollSettingsBar(UINT code) {
  int const line = detail::Scale(24, settingsDpi);
  int const page = std::max(line, pageHeight - line);
  int position = settingsScroll;
  switch (code) {
    case SB_LINEUP: position -= line; break;
    case SB_LINEDOWN: position += line; break;
    case SB_PAGEUP: position -= page; break;
    case SB_PAGEDOWN: position += page; break;
    case SB_TOP: position = 0; break;
    case SB_BOTTOM: position = std::max(0, settingsContentHeight - pageHeight); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: {
      SCROLLINFO info{};
      info.cbSize = sizeof info;
      info.fMask = SIF_TRACKPOS;
      if (!settingsContent || !GetScrollInfo(settingsContent, SB_VERT, &info)) return;
      position = info.nTrackPos;
      break;
    }
    default: return;
  }
  SetSettingsScroll(position);
}

// Partial wheel deltas accumulate in wheelRemainder. Example: 50 stored, then 90 arrives: 140
// scrolls one notch and 20 is kept. A positive (upward) delta scrolls toward 0: with 3 lines and
// Scale(20) = 20, 240 gives step 60 times -2, so -120.
void App::ScrollSettingsWheel(WPARAM wParam) {
  if (pageHeight >= settingsContentHeight) return;
  int const delta = static_cast<short>(HIWORD(wParam)) + wheelRemainder;
  wheelRemainder = delta % WHEEL_DELTA;
  if (delta > -WHEEL_DELTA && delta < WHEEL_DELTA) return;
  UINT lines = 3;
  if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
  // WHEEL_PAGESCROLL scrolls one page; other settings are capped at 100 lines.
  int const step = lines == WHEEL_PAGESCROLL ? pageHeight
                                             : detail::Scale(20, settingsDpi) * static_cast<int>(std::min(lines, 100u));
  SetSettingsScroll(settingsScroll + step * (delta / -WHEEL_DELTA));
}

// Subclass procedure for the settings controls; data carries the App, and the subclass removes
// itself at WM_NCDESTROY. While exiting it only passes messages on.
LRESULT CALLBACK App::SettingsControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                          DWORD_PTR data) {
  auto* const app = reinterpret_cast<App*>(data);
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(control, SettingsControlProc, kSettingsSubclass);
    return DefSubclassProc(control, message, wParam, lParam);
  }
  if (app->exiting.load()) return DefSubclassProc(control, message, wParam, lParam);
  // Scrolls to keep the newly focused control inside the page with a margin `keep` of 16 scaled
  // units, but at most a quarter of the page.
  if (message == WM_SETFOCUS && !app->layingOut && GetParent(control) == app->settingsContent) {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, app->settingsContent, reinterpret_cast<POINT*>(&rect), 2);
    int const top = app->settingsScroll + rect.top;
    int const height = std::max<int>(0, rect.bottom - rect.top);
    int const keep = std::max(0, std::min(detail::Scale(16, app->settingsDpi), app->pageHeight / 4));
    int position = app->settingsScroll;
    // Example: page 200, scroll 0, keep 16, control top 250, height 30. It is neither above the
    // margin nor taller than 168, but 280 > 184, so the position becomes 280 + 16 - 200 = 96.
    if (top < app->settingsScroll + keep || height > app->pageHeight - 2 * keep) {
      position = top - keep;
    } else if (top + height > app->settingsScroll + app->pageHeight - keep) {
      position = top + height + keep - app->pageHeight;
    }
    app->SetSettingsScroll(position);
  } else if (message == WM_MOUSEWHEEL && app->pageHeight < app->settingsContentHeight) {
    app->ScrollSettingsWheel(wParam);
    return 0;
  }
  return DefSubclassProc(control, message, wParam, lParam);
}

// The content pane handles commands, colours, drawing, scrolling and the wheel with the same
// handlers as the settings window, since most controls are its children.
LRESULT App::SettingsContentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_VSCROLL:
      if (lParam != 0) break;
      ScrollSettingsBar(LOWORD(wParam));
      return 0;
    case WM_SIZE: LayoutSettings(); return 0;
    case WM_PAINT: PaintSettings(window); return 0;
    case WM_ERASEBKGND: return EraseWhite(window, reinterpret_cast<HDC>(wParam));
    case WM_COMMAND: Command(LOWORD(wParam)); return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(ControlColor(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
    case WM_MOUSEWHEEL: ScrollSettingsWheel(wParam); return 0;
    case WM_DRAWITEM:
      if (!lParam) break;
      return DrawCardButton(*reinterpret_cast<DRAWITEMSTRUCT const*>(lParam));
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Answers non-zero only when the fill succeeded, telling the system that the background is erased.
LRESULT App::EraseWhite(HWND window, HDC dc) {
  if (!dc) return 0;
  RECT client{};
  GetClientRect(window, &client);
  return FillRect(dc, &client, whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1)) ? 1 : 0;
}

namespace ui {

// Until AttachedApp finds the App for this window, messages go to the default procedure.
LRESULT CALLBACK ContentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  App* const app = detail::AttachedApp(window, message, lParam);
  if (!app) return DefWindowProcW(window, message, wParam, lParam);
  return app->SettingsContentProc(window, message, wParam, lParam);
}

}  // namespace ui

}  // namespace wendrake::app
