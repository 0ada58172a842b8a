// The window toolkit in the test process: controls, fonts, button colours, scroll bars, placement and
// the work-area arithmetic.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "app/app.h"
#include "app/toolkit.h"

namespace wendrake::app {
namespace {

// A visible top-level window of its own to hold controls.
struct Parent {
  HWND window = CreateWindowExW(0, L"STATIC", L"toolkit", WS_POPUP | WS_VISIBLE, 10, 10, 400, 300, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ~Parent() {
    if (window) DestroyWindow(window);
  }
};

LONG FontHeight(HFONT font) {
  LOGFONTW info{};
  if (!GetObjectW(font, sizeof info, &info)) return 0;
  return info.lfHeight;
}

TEST(ControlTest, PushButtonsBecomeOwnerDrawnAndKeepTheirOtherBits) {
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  ASSERT_NE(parent.window, nullptr);
  struct Row {
    char const* name;
    wchar_t const* className;
    DWORD style;
    DWORD type;  // the button type that must result
    DWORD kept;  // bits that must be set
  };
  Row const rows[] = {
      {"push button", L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, BS_OWNERDRAW, WS_TABSTOP},
      {"grouped", L"BUTTON", WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, BS_OWNERDRAW, WS_GROUP | WS_TABSTOP},
      {"disabled", L"BUTTON", WS_TABSTOP | WS_DISABLED, BS_OWNERDRAW, WS_TABSTOP | WS_DISABLED},
      {"check box", L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, BS_AUTOCHECKBOX, WS_TABSTOP},
      {"other case", L"Button", WS_TABSTOP | BS_PUSHBUTTON, BS_PUSHBUTTON, WS_TABSTOP},
  };
  for (auto const& row : rows) {
    HWND const control = app.Control(parent.window, row.className, L"x", row.style, 7);
    ASSERT_NE(control, nullptr) << row.name;
    auto const style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
    EXPECT_EQ(style & 0xF, row.type) << row.name;
    EXPECT_EQ(style & row.kept, row.kept) << row.name;
    EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE), DWORD(WS_CHILD | WS_VISIBLE)) << row.name;
    EXPECT_EQ(GetDlgCtrlID(control), 7) << row.name;
    RECT rect{};
    GetWindowRect(control, &rect);
    EXPECT_EQ(rect.right - rect.left, 1) << row.name;
    DestroyWindow(control);
  }
  // Only children of the settings window or its pane are clipped against their siblings.
  HWND const loose = app.Control(parent.window, L"STATIC", L"", 0, 0);
  EXPECT_EQ(GetWindowLongPtrW(loose, GWL_STYLE) & WS_CLIPSIBLINGS, 0);
  app.settingsWindow = parent.window;
  HWND const clipped = app.Control(parent.window, L"STATIC", L"", 0, 0);
  EXPECT_NE(GetWindowLongPtrW(clipped, GWL_STYLE) & WS_CLIPSIBLINGS, 0);
  app.settingsWindow = nullptr;
  // An EDIT gets 2-DIP margins at the parent's DPI.
  HWND const edit = app.Control(parent.window, L"EDIT", L"", 0, 0);
  auto const margins = static_cast<DWORD>(SendMessageW(edit, EM_GETMARGINS, 0, 0));
  int const expected = detail::Scale(2, GetDpiForWindow(parent.window));
  EXPECT_EQ(LOWORD(margins), expected);
  EXPECT_EQ(HIWORD(margins), expected);
}

TEST(FontTest, HeightsFollowTheDpiAndAFailureKeepsTheSlot) {
  struct Row {
    int dips;
    UINT dpi;
    LONG height;
  };
  Row const rows[] = {{14, 96, -14}, {14, 144, -21}, {14, 0, -14}, {20, 144, -30}, {12, 144, -18}, {13, 144, -20}};
  for (auto const& row : rows) {
    HFONT const font = detail::MakeFont(row.dips, FW_NORMAL, row.dpi);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(FontHeight(font), row.height) << row.dips << " DIPs at " << row.dpi;
    DeleteObject(font);
  }
  EXPECT_EQ(detail::Scale(2, 144), 3);
  EXPECT_EQ(detail::Scale(2, 96), 2);

  // SetFont on a window: every child gets the new font, the settings window also its role fonts.
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  app.settingsWindow = parent.window;
  app.settingsDpi = 144;
  app.titleLabel = app.Control(parent.window, L"STATIC", L"言屿", 0, 0);
  app.versionLabel = app.Control(parent.window, L"STATIC", L"v", 0, 0);
  HWND const plain = app.Control(parent.window, L"STATIC", L"p", 0, 0);
  app.SetFont(parent.window, 144, app.settingsFont);
  EXPECT_EQ(FontHeight(app.settingsFont), -21);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(plain, WM_GETFONT, 0, 0)), app.settingsFont);
  EXPECT_EQ(FontHeight(reinterpret_cast<HFONT>(SendMessageW(app.titleLabel, WM_GETFONT, 0, 0))), -30);
  EXPECT_EQ(FontHeight(reinterpret_cast<HFONT>(SendMessageW(app.versionLabel, WM_GETFONT, 0, 0))), -18);

  // With the process's GDI handles used up no font can be made: the slot and the children keep the
  // fonts they have.
  HFONT const kept = app.settingsFont;
  std::vector<HFONT> hoard;
  for (HFONT font; hoard.size() < 100000 && (font = detail::MakeFont(14, FW_NORMAL, 96));) hoard.push_back(font);
  ASSERT_LT(hoard.size(), 100000u) << "no GDI handle limit was reached";
  app.SetFont(parent.window, 96, app.settingsFont);
  bool const failed = app.settingsFont == kept && SendMessageW(plain, WM_GETFONT, 0, 0) == reinterpret_cast<LRESULT>(kept);
  for (HFONT font : hoard) DeleteObject(font);
  std::printf("[toolkit] %zu fonts made before CreateFontW failed\n", hoard.size());
  EXPECT_TRUE(failed);
  EXPECT_EQ(FontHeight(app.settingsFont), -21);
  app.settingsWindow = nullptr;
}

TEST(ButtonColoursTest, RoleAndStateGiveTheFill) {
  using detail::ButtonRole;
  struct Row {
    char const* name;
    int id;
    bool updatePage;
    UINT state;
    bool hot;
    COLORREF fill;
  };
  Row const rows[] = {
      {"primary", 109, false, 0, false, detail::kPrimary},
      {"primary hot", 200, false, 0, true, detail::kPrimaryHot},
      {"primary pressed", 213, false, ODS_SELECTED, true, detail::kPrimaryPressed},
      {"primary disabled", 109, false, ODS_DISABLED, false, detail::kTint},
      {"primary focused", 222, false, ODS_FOCUS, false, detail::kPrimary},
      {"accent", 201, false, 0, false, detail::kAccent},
      {"accent pressed", 201, false, ODS_SELECTED, false, detail::kPlainPressed},
      {"accent disabled", 201, false, ODS_DISABLED, true, detail::kTint},
      {"shown tab", 120, false, 0, false, detail::kAccent},
      {"hidden tab", 122, false, 0, false, detail::kTint},
      {"shown update tab", 122, true, 0, false, detail::kAccent},
      {"plain", 107, false, 0, false, detail::kTint},
      {"plain hot", 107, false, 0, true, detail::kAccent},
      {"plain pressed", 108, false, ODS_SELECTED, false, detail::kPlainPressed},
      {"plain focused", 108, false, ODS_FOCUS, false, detail::kTint},
  };
  App app(GetModuleHandleW(nullptr));
  app.whiteBrush = CreateSolidBrush(detail::kWhite);
  app.tintBrush = CreateSolidBrush(detail::kTint);
  Parent parent;
  HDC const screen = GetDC(nullptr);
  HDC const memory = CreateCompatibleDC(screen);
  HBITMAP const bitmap = CreateCompatibleBitmap(screen, 120, 40);
  HGDIOBJ const old = SelectObject(memory, bitmap);
  for (auto const& row : rows) {
    // No caption, so the sample inside the body is fill and nothing else.
    HWND const button = app.Control(parent.window, L"BUTTON", L"", WS_TABSTOP, row.id);
    app.updatePage = row.updatePage;
    app.hotButton = row.hot ? button : nullptr;
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(row.id);
    item.itemState = row.state;
    item.hwndItem = button;
    item.hDC = memory;
    item.rcItem = {0, 0, 120, 40};
    ASSERT_TRUE(app.DrawCardButton(item)) << row.name;
    EXPECT_EQ(GetPixel(memory, 60, 20), row.fill) << row.name;
    // Outside the rounded corner is the parent's background: tint for the tabs, white elsewhere.
    COLORREF const background = row.id >= 120 && row.id <= 122 ? detail::kTint : detail::kWhite;
    EXPECT_EQ(GetPixel(memory, 0, 0), background) << row.name;
    DestroyWindow(button);
  }
  app.hotButton = nullptr;
  DRAWITEMSTRUCT other{};
  other.CtlType = ODT_STATIC;
  EXPECT_FALSE(app.DrawCardButton(other));
  // Text colours of the three roles, enabled and disabled.
  EXPECT_EQ(detail::ButtonColours(ButtonRole::Primary, 0, false).text, detail::kWhite);
  EXPECT_EQ(detail::ButtonColours(ButtonRole::Accent, 0, false).text, detail::kPrimary);
  EXPECT_EQ(detail::ButtonColours(ButtonRole::Plain, 0, false).text, detail::kText);
  EXPECT_EQ(detail::ButtonColours(ButtonRole::Primary, ODS_DISABLED, false).text, detail::kDisabledButtonText);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

TEST(ScrollBarTest, ShowsFromTheFourthLineOfASixtyPixelField) {
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  HWND const edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL,
                                    0, 0, 200, 60, parent.window, nullptr, GetModuleHandleW(nullptr), nullptr);
  // A font whose lines are exactly 20 pixels apart (the substitute font adds leading of its own).
  HFONT font = nullptr;
  for (int attempt = 0; attempt < 3 * 41 && !font; ++attempt) {
    wchar_t const* const faces[] = {L"Microsoft YaHei UI", L"Tahoma", L"Arial"};
    int const cell = attempt % 41 - 20;
    HFONT const tried = CreateFontW(cell, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, faces[attempt / 41]);
    HDC const dc = GetDC(edit);
    HGDIOBJ const old = SelectObject(dc, tried);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
    if (metrics.tmHeight + metrics.tmExternalLeading == 20) {
      font = tried;
    } else {
      DeleteObject(tried);
    }
  }
  ASSERT_NE(font, nullptr);
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  // 60 pixels of client area, whatever the bar takes across.
  RECT client{};
  GetClientRect(edit, &client);
  SetWindowPos(edit, nullptr, 0, 0, 200, 60 + (60 - client.bottom), SWP_NOZORDER);
  struct Row {
    wchar_t const* text;
    bool bar;
  };
  Row const rows[] = {{L"a", false}, {L"a\r\nb\r\nc", false}, {L"a\r\nb\r\nc\r\nd", true}, {L"a\r\nb", false}};
  for (auto const& row : rows) {
    SetWindowTextW(edit, row.text);
    App::UpdateCardScrollBar(edit);
    SCROLLBARINFO info{};
    info.cbSize = sizeof info;
    GetScrollBarInfo(edit, OBJID_VSCROLL, &info);
    EXPECT_EQ((info.rgstate[0] & STATE_SYSTEM_INVISIBLE) == 0, row.bar) << SendMessageW(edit, EM_GETLINECOUNT, 0, 0);
  }
  DestroyWindow(edit);
  DeleteObject(font);
}

TEST(PlaceTest, ClampsToTheParentAndHidesAnEmptyControl) {
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  HWND const control = app.Control(parent.window, L"STATIC", L"x", 0, 0);
  app.Place(control, 20, 30, 100, 40);
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, parent.window, reinterpret_cast<POINT*>(&rect), 2);
  EXPECT_EQ(rect.left, 20);
  EXPECT_EQ(rect.top, 30);
  EXPECT_EQ(rect.right - rect.left, 100);
  EXPECT_TRUE(IsWindowVisible(control));
  app.Place(control, 380, 280, 100, 40);  // sticks out: cut at the edge
  GetWindowRect(control, &rect);
  EXPECT_EQ(rect.right - rect.left, 20);
  EXPECT_EQ(rect.bottom - rect.top, 20);
  app.Place(control, 500, 30, 100, 40);  // beyond the right edge: width 0, hidden
  GetWindowRect(control, &rect);
  EXPECT_EQ(rect.right - rect.left, 0);
  EXPECT_FALSE(IsWindowVisible(control));
  app.Place(nullptr, 0, 0, 1, 1);
}

TEST(FitTest, MovesAndShrinksIntoTheWorkArea) {
  RECT const work{0, 0, 1920, 1040};
  struct Row {
    char const* name;
    RECT rect;
    RECT work;
    RECT expected;
  };
  Row const rows[] = {
      {"inside", {100, 100, 500, 400}, work, {100, 100, 500, 400}},
      {"sticks out right and below", {1800, 1000, 2200, 1300}, work, {1520, 740, 1920, 1040}},
      {"sticks out left and above", {-50, -20, 350, 280}, work, {0, 0, 400, 300}},
      {"larger than the work area", {-10, -10, 3000, 2000}, work, {0, 0, 1920, 1040}},
      {"offset work area", {0, 0, 100, 100}, {200, 40, 1000, 800}, {200, 40, 300, 140}},
      {"empty work area", {1800, 1000, 2200, 1300}, {0, 0, 0, 0}, {1800, 1000, 2200, 1300}},
      {"inverted work area", {5, 5, 10, 10}, {100, 100, 50, 50}, {5, 5, 10, 10}},
  };
  for (auto const& row : rows) {
    RECT const fitted = detail::FitToWorkArea(row.rect, row.work);
    EXPECT_TRUE(EqualRect(&fitted, &row.expected))
        << row.name << ": " << fitted.left << "," << fitted.top << "," << fitted.right << "," << fitted.bottom;
  }
}

TEST(LimitSizingTest, CardMinimumsFollowItsStateAndAreCappedByTheWorkArea) {
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  struct Row {
    char const* name;
    bool dismissed, waiting, expanded;
    UINT dpi;
    POINT minimum;
  };
  Row const rows[] = {
      {"pill", true, false, false, 96, {112, 36}},     {"waiting pill", false, true, true, 144, {168, 54}},
      {"collapsed", false, false, false, 96, {280, 92}}, {"expanded", false, false, true, 96, {280, 260}},
      {"expanded at 144", false, false, true, 144, {420, 390}},
  };
  RECT const work = detail::WorkArea(MonitorFromWindow(parent.window, MONITOR_DEFAULTTONEAREST));
  for (auto const& row : rows) {
    app.cardDismissed = row.dismissed;
    app.cardWaiting = row.waiting;
    app.cardExpanded = row.expanded;
    app.cardDpi = row.dpi;
    MINMAXINFO info{};
    app.LimitSizing(parent.window, &info, true);
    EXPECT_EQ(info.ptMinTrackSize.x, row.minimum.x) << row.name;
    EXPECT_EQ(info.ptMinTrackSize.y, row.minimum.y) << row.name;
    EXPECT_EQ(info.ptMaxTrackSize.x, work.right - work.left) << row.name;
    EXPECT_EQ(info.ptMaxTrackSize.y, work.bottom - work.top) << row.name;
  }
  // The settings window: the outer size of a 380 × 320-DIP client area.
  app.settingsDpi = 96;
  MINMAXINFO info{};
  app.LimitSizing(parent.window, &info, false);
  SIZE const outer = detail::OuterSize(parent.window, 380, 320, 96);
  EXPECT_EQ(info.ptMinTrackSize.x, outer.cx);
  EXPECT_EQ(info.ptMinTrackSize.y, outer.cy);
}

TEST(ChangeDpiTest, FontsWindowAndScrollFollowTheNewDpi) {
  App app(GetModuleHandleW(nullptr));
  Parent parent;
  app.settingsWindow = parent.window;
  app.settingsDpi = 96;
  app.settingsScroll = 40;
  HWND const label = app.Control(parent.window, L"STATIC", L"x", 0, 0);
  app.SetFont(parent.window, 96, app.settingsFont);
  EXPECT_EQ(FontHeight(app.settingsFont), -14);
  RECT const suggested{100, 100, 940, 760};
  app.ChangeDpi(parent.window, 144, suggested, false);
  EXPECT_EQ(app.settingsDpi, 144u);
  EXPECT_EQ(app.settingsScroll, 60);
  EXPECT_EQ(FontHeight(app.settingsFont), -21);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)), app.settingsFont);
  RECT rect{};
  GetWindowRect(parent.window, &rect);
  EXPECT_TRUE(EqualRect(&rect, &suggested));
  app.settingsWindow = nullptr;
}

}  // namespace
}  // namespace wendrake::app
