// The learning card of an App in the test process (tests/app/companion_fixture.h), with the packet
// sender in the foreground and the loopback cloud service: its placement, layout, fonts, modes, hit
// tests, colours on the screen, wheel, copy and the pill, driven by packets, SendInput and window
// messages. Every length is checked at the card's own DPI; each state is saved as a picture.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/card.h"
#include "app/favourites.h"
#include "app/toolkit.h"
#include "common/handles.h"
#include "ime/learning_channel.h"
#include "tests/app/companion_fixture.h"
#include "tests/app/fakes.h"
#include "tests/app/screenshot.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/gui.h"
#include "tests/support/test_support.h"

namespace wendrake::app {
namespace {

namespace cloud = testing::cloud;
namespace fakes = tests::fakes;
using namespace std::chrono_literals;

std::string const kHello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
// The sentence the service knows: "Hello, I am studying English today."
std::string const kKnown =
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xBB\x8A\xE5\xA4\xA9\xE6\x88\x91\xE5\x9C\xA8\xE5\xAD\xA6\xE4\xB9\xA0"
    "\xE8\x8B\xB1\xE8\xAF\xAD\xE3\x80\x82";
constexpr wchar_t kKnownEnglish[] = L"Hello, I am studying English today.";

RECT ChildRect(HWND child, HWND parent) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::string Show(RECT const& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right - r.left) +
         ", " + std::to_string(r.bottom - r.top) + ")";
}

bool HasVerticalBar(HWND edit) {
  SCROLLBARINFO info{};
  info.cbSize = sizeof info;
  return GetScrollBarInfo(edit, OBJID_VSCROLL, &info) && (info.rgstate[0] & STATE_SYSTEM_INVISIBLE) == 0;
}

std::wstring Text(HWND control) {
  int const length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return text;
}

std::wstring ClipboardText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return L"<busy>";
  if (HANDLE const data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto const* locked = static_cast<wchar_t const*>(GlobalLock(data))) {
      text = locked;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

void MouseInput(DWORD flags, int dx = 0, int dy = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.dwFlags = flags;
  SendInput(1, &input, sizeof input);
}

class CardTest : public tests::CompanionFixture {
 protected:
  int s(int dips) const { return detail::Scale(dips, app->cardDpi); }

  RECT work() const {
    return detail::WorkArea(MonitorFromWindow(app->card, MONITOR_DEFAULTTONEAREST));
  }
  RECT cardRect() const {
    RECT rect{};
    GetWindowRect(app->card, &rect);
    return rect;
  }
  SIZE cardSize() const {
    RECT const rect = cardRect();
    return {rect.right - rect.left, rect.bottom - rect.top};
  }

  // A round translated by the service in the given mode.
  void translatedRound(std::string const& mode, std::string const& text = kHello) {
    sentence(text);
    cloud::SetMode(mode);
    app->Command(200);
    ASSERT_TRUE(translated());
    cloud::SetMode("normal");
    ASSERT_FALSE(app->round.translation.empty()) << mode << ": " << ::testing::PrintToString(app->roundMessage);
  }

  // A real click at a point of the card's client area, then the messages it caused.
  void clickAt(HWND window, POINT point) {
    ClientToScreen(window, &point);
    SetCursorPos(point.x, point.y);
    MouseInput(MOUSEEVENTF_MOVE, 1, 0);
    MouseInput(MOUSEEVENTF_MOVE, -1, 0);
    pumpFor(30ms);
    MouseInput(MOUSEEVENTF_LEFTDOWN);
    MouseInput(MOUSEEVENTF_LEFTUP);
    pumpFor(150ms);
  }
  void click(HWND control) {
    RECT rect{};
    GetClientRect(control, &rect);
    clickAt(control, {rect.right / 2, rect.bottom / 2});
    // The card never takes the foreground from the sender, not even through a button's focus.
    DWORD owner = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &owner);
    EXPECT_EQ(owner, sender->processId()) << "a click on " << GetDlgCtrlID(control);
  }
  // Moves the mouse off the card, so that no button stays under it.
  void leave() {
    RECT const rect = cardRect();
    SetCursorPos(rect.left - 40, rect.top - 40);
    MouseInput(MOUSEEVENTF_MOVE, 1, 0);
    pumpFor(50ms);
  }

  COLORREF pixel(HWND window, int x, int y) {
    RedrawWindow(app->card, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pumpFor(80ms);
    return testing::ScreenPixel(testing::ScreenPoint(window, {x, y}));
  }
  // The fill of a button, a little inside its left edge.
  COLORREF fill(HWND button) {
    RECT rect{};
    GetClientRect(button, &rect);
    return pixel(button, s(8), rect.bottom / 2);
  }

  void shoot(std::wstring const& state) {
    RedrawWindow(app->card, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pumpFor(80ms);
    EXPECT_TRUE(tests::SaveScreenshot(app->card, L"learning_card", state, app->cardDpi)) << "picture";
  }

  LRESULT hitTest(int x, int y) {
    POINT point{x, y};
    ClientToScreen(app->card, &point);
    return SendMessageW(app->card, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
  }

  void expectAnchored(POINT corner) {
    RECT const rect = cardRect();
    EXPECT_EQ(rect.right, corner.x);
    EXPECT_EQ(rect.bottom, corner.y);
  }
  POINT corner() const {
    RECT const rect = cardRect();
    return {rect.right, rect.bottom};
  }
};

TEST_F(CardTest, TheWaitingCardSitsAtTheWorkAreasCornerWithoutAFrame) {
  EXPECT_FALSE(IsWindowVisible(app->card));
  sentence(kHello);
  ASSERT_TRUE(IsWindowVisible(app->card));
  EXPECT_EQ(app->cardDpi, testing::TestDpi());  // read again at the first placement
  RECT const area = work();
  RECT const rect = cardRect();
  RECT const expected{area.right - s(16) - s(400), area.bottom - s(16) - s(92), area.right - s(16),
                      area.bottom - s(16)};
  EXPECT_TRUE(EqualRect(&rect, &expected)) << Show(rect);
  RECT client{};
  GetClientRect(app->card, &client);
  EXPECT_EQ(client.right, rect.right - rect.left);  // no frame
  EXPECT_EQ(client.bottom, rect.bottom - rect.top);
  EXPECT_EQ(GetWindowLongPtrW(app->card, GWL_EXSTYLE) & (WS_EX_NOACTIVATE | WS_EX_TOPMOST),
            WS_EX_NOACTIVATE | WS_EX_TOPMOST);

  // Worked out by hand: the note, and five buttons 24 DIPs high.
  struct Hand {
    UINT dpi;
    RECT note;
    int buttonTop, buttonHeight;
  };
  Hand const hands[] = {{96, {12, 35, 12 + 376, 35 + 18}, 56, 24}, {144, {18, 52, 18 + 564, 52 + 27}, 84, 36}};
  bool checked = false;
  for (auto const& hand : hands) {
    if (hand.dpi != app->cardDpi) continue;
    checked = true;
    RECT const note = ChildRect(app->noteField, app->card);
    EXPECT_TRUE(EqualRect(&note, &hand.note)) << Show(note);
    for (HWND button :
         {app->translateButton, app->readButton, app->expandButton, app->settingsButton, app->collapseButton}) {
      RECT const b = ChildRect(button, app->card);
      EXPECT_TRUE(IsWindowVisible(button)) << GetDlgCtrlID(button);
      EXPECT_EQ(b.top, hand.buttonTop) << GetDlgCtrlID(button);
      EXPECT_EQ(b.bottom - b.top, hand.buttonHeight) << GetDlgCtrlID(button);
    }
  }
  EXPECT_TRUE(checked) << "no layout worked out for " << app->cardDpi << " DPI";
  for (HWND hidden : {app->copyButton, app->favouriteButton, app->lookupButton, app->pillButton, app->translationField,
                      app->sourceLabel, app->sourceField}) {
    EXPECT_FALSE(IsWindowVisible(hidden)) << GetDlgCtrlID(hidden);
  }
  EXPECT_LT(ChildRect(app->translateButton, app->card).left, ChildRect(app->readButton, app->card).left);
  EXPECT_EQ(Text(app->cardTitle), L"言屿");
  EXPECT_EQ(Text(app->noteField), app->StateMessage());

  // The card's own fonts, not the system font.
  auto const font = [](HWND control) { return SendMessageW(control, WM_GETFONT, 0, 0); };
  LRESULT const translation = font(app->translationField);
  LRESULT const source = font(app->sourceField);
  LRESULT const button = font(app->translateButton);
  EXPECT_NE(translation, 0);
  EXPECT_NE(source, 0);
  EXPECT_NE(button, 0);
  EXPECT_NE(translation, source);
  EXPECT_NE(translation, button);
  EXPECT_NE(source, button);
  LOGFONTW logical{};
  GetObjectW(reinterpret_cast<HFONT>(translation), sizeof logical, &logical);
  EXPECT_EQ(logical.lfHeight, -s(20));
  EXPECT_STREQ(logical.lfFaceName, L"Microsoft YaHei UI");
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
  shoot(L"waiting");
}

TEST_F(CardTest, TheTranslatedCardGrowsByTheTranslationsLength) {
  sentence(kKnown);
  POINT const anchor = corner();
  app->Command(200);
  ASSERT_TRUE(translated());
  EXPECT_EQ(Text(app->translationField), kKnownEnglish);
  EXPECT_EQ(cardSize().cx, s(400));
  EXPECT_EQ(cardSize().cy, s(176));
  expectAnchored(anchor);
  // The worked example at 96 DPI, and the same arithmetic at the card's DPI.
  ui::CardLayout const l = ui::CalculateCardLayout(s(400), s(176), app->cardDpi, ui::CardMode::Translated, true);
  if (app->cardDpi == 96) {
    EXPECT_EQ(l.translationRect, (ui::CardRect{12, 36, 376, 50}));
    EXPECT_EQ(l.sourceRect, (ui::CardRect{12, 92, 376, 18}));
  }
  struct Row {
    HWND control;
    ui::CardRect rect;
  };
  Row const rows[] = {{app->cardTitle, l.titleRect},          {app->translationField, l.translationRect},
                      {app->sourceField, l.sourceRect},       {app->noteField, l.noteRect},
                      {app->copyButton, l.buttonRects[0]},    {app->readButton, l.buttonRects[1]},
                      {app->expandButton, l.buttonRects[2]},  {app->settingsButton, l.buttonRects[3]},
                      {app->collapseButton, l.buttonRects[4]}};
  for (auto const& row : rows) {
    RECT const r = ChildRect(row.control, app->card);
    RECT const expected{row.rect.x, row.rect.y, row.rect.x + row.rect.width, row.rect.y + row.rect.height};
    EXPECT_TRUE(EqualRect(&r, &expected)) << GetDlgCtrlID(row.control) << " " << Show(r);
    EXPECT_TRUE(IsWindowVisible(row.control)) << GetDlgCtrlID(row.control);
  }
  EXPECT_FALSE(IsWindowVisible(app->translateButton));
  EXPECT_EQ(Text(app->cardTitle), L"言屿 · 英文表达");
  EXPECT_EQ(Text(app->noteField), kTranslationShown);
  shoot(L"translated");

  // 80 bytes keep the short card, 81 make it taller; the corner stays.
  for (auto const& [length, height] : {std::pair{80, 176}, std::pair{81, 224}}) {
    translatedRound("long:" + std::to_string(length));
    EXPECT_EQ(app->round.translation.size(), static_cast<size_t>(length));
    EXPECT_EQ(cardSize().cy, s(height)) << length;
    expectAnchored(anchor);
  }
  shoot(L"translated-long");
}

TEST_F(CardTest, ExpandedAndCompactCardsAndTheirMinimumSizes) {
  translatedRound("normal");
  POINT const anchor = corner();
  click(app->expandButton);
  EXPECT_TRUE(app->cardExpanded);
  EXPECT_EQ(cardSize().cx, s(520));
  EXPECT_EQ(cardSize().cy, s(360));
  expectAnchored(anchor);
  EXPECT_EQ(Text(app->expandButton), L"简洁");
  EXPECT_TRUE(IsWindowVisible(app->sourceLabel));
  HWND const eight[] = {app->translateButton, app->copyButton,   app->favouriteButton, app->readButton,
                        app->lookupButton,    app->expandButton, app->settingsButton,  app->collapseButton};
  for (int i = 0; i < 8; ++i) {
    RECT const b = ChildRect(eight[i], app->card);
    RECT const first = ChildRect(eight[i % 4], app->card);
    EXPECT_TRUE(IsWindowVisible(eight[i])) << i;
    EXPECT_EQ(b.left, first.left) << i;  // two rows of four
    EXPECT_EQ(b.top > ChildRect(eight[0], app->card).top, i >= 4) << i;
  }
  shoot(L"expanded");

  struct Limit {
    char const* mode;
    std::function<void()> apply;
    SIZE minimum;
  };
  Limit const limits[] = {
      {"expanded", [] {}, {280, 260}},
      {"compact", [&] { app->cardExpanded = false; }, {280, 92}},
      {"pill", [&] { app->cardDismissed = true; }, {112, 36}},
  };
  RECT const area = work();
  for (auto const& limit : limits) {
    limit.apply();
    MINMAXINFO info{};
    SendMessageW(app->card, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, std::min<LONG>(s(limit.minimum.cx), area.right - area.left)) << limit.mode;
    EXPECT_EQ(info.ptMinTrackSize.y, std::min<LONG>(s(limit.minimum.cy), area.bottom - area.top)) << limit.mode;
    EXPECT_EQ(info.ptMaxTrackSize.x, area.right - area.left) << limit.mode;
    EXPECT_EQ(info.ptMaxTrackSize.y, area.bottom - area.top) << limit.mode;
  }
  app->cardDismissed = false;
  app->cardExpanded = true;
  app->RefreshCard();

  // A size the user chose is kept in DIPs for the next expanded card.
  SetWindowPos(app->card, nullptr, 0, 0, s(600), s(400), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(app->card, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(app->expandedSize.cx, 600);
  EXPECT_EQ(app->expandedSize.cy, 400);
  click(app->expandButton);
  EXPECT_FALSE(app->cardExpanded);
  EXPECT_EQ(cardSize().cy, s(176));
  click(app->expandButton);
  EXPECT_EQ(cardSize().cx, s(600));
}

TEST_F(CardTest, HitTestsByModeAndNoActivation) {
  sentence(kHello);
  SIZE size = cardSize();
  struct Point {
    int x, y;
    LRESULT code;
  };
  auto const check = [&](char const* mode, std::initializer_list<Point> points) {
    for (auto const& p : points) EXPECT_EQ(hitTest(p.x, p.y), p.code) << mode << " at " << p.x << "," << p.y;
  };
  int const b = s(6);
  check("waiting", {{1, 1, HTCAPTION},
                    {size.cx / 2, s(32) - 1, HTCAPTION},
                    {size.cx / 2, s(32), HTCLIENT},
                    {size.cx - 1, size.cy - 1, HTCLIENT}});

  app->Command(204);
  size = cardSize();
  int const w = size.cx;
  int const h = size.cy;
  check("expanded", {{0, 0, HTTOPLEFT},
                     {w - 1, b - 1, HTTOPRIGHT},
                     {b - 1, h - 1, HTBOTTOMLEFT},
                     {w - b, h - b, HTBOTTOMRIGHT},
                     {0, h / 2, HTLEFT},
                     {w - 1, h / 2, HTRIGHT},
                     {w / 2, 0, HTTOP},
                     {w / 2, h - 1, HTBOTTOM},
                     {b, b, HTCAPTION},
                     {w / 2, s(32) - 1, HTCAPTION},
                     {w / 2, h / 2, HTCLIENT}});

  app->Command(205);
  size = cardSize();
  RECT const pill = ChildRect(app->pillButton, app->card);
  check("pill", {{pill.left + 1, pill.top + 1, HTCLIENT},
                 {(pill.left + pill.right) / 2, (pill.top + pill.bottom) / 2, HTCLIENT},
                 {pill.left - 1, size.cy / 2, HTCAPTION},
                 {size.cx / 2, 0, HTCAPTION}});

  for (HWND window : {app->card, app->pillButton, app->sourceField}) {
    EXPECT_EQ(SendMessageW(window, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(app->card), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
              MA_NOACTIVATE);
  }
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
}

TEST_F(CardTest, TheTranslateButtonsColoursAndTheOutline) {
  sentence(kHello);
  leave();
  EXPECT_EQ(fill(app->translateButton), detail::kPrimary);
  SIZE const size = cardSize();
  EXPECT_EQ(pixel(app->card, size.cx / 2, 0), detail::kBorder);
  EXPECT_EQ(pixel(app->card, 0, size.cy / 2), detail::kBorder);
  EXPECT_EQ(pixel(app->card, s(6), size.cy / 2), detail::kWhite);

  // During a composition it cannot be pressed.
  send("preedit", kHello);
  EXPECT_TRUE(IsWindowVisible(app->card));
  EXPECT_FALSE(IsWindowEnabled(app->translateButton));
  EXPECT_EQ(fill(app->translateButton), detail::kTint);
  EXPECT_EQ(Text(app->noteField), L"正在输入，选词完成后再翻译。");
  shoot(L"composing");

  sentence(kHello);
  EXPECT_TRUE(IsWindowEnabled(app->translateButton));
  RECT rect{};
  GetClientRect(app->translateButton, &rect);
  POINT point{s(8), rect.bottom / 2};
  ClientToScreen(app->translateButton, &point);
  SetCursorPos(point.x, point.y);
  MouseInput(MOUSEEVENTF_MOVE, 1, 0);
  MouseInput(MOUSEEVENTF_MOVE, -1, 0);
  ASSERT_TRUE(pumpUntil([&] { return app->hotButton == app->translateButton; }, 5s));
  EXPECT_EQ(fill(app->translateButton), detail::kPrimaryHot);
  shoot(L"hover");
  leave();
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
}

TEST_F(CardTest, ThePillCollapsesAndRestores) {
  translatedRound("normal");
  POINT const anchor = corner();
  // Collapsing stops a reading and closes the word panel.
  app->PlaySpeech(L"English", 1, app->round.Ticket(), app->inputSerial);
  ASSERT_TRUE(app->speechPlaying);
  app->definitionOpen = true;
  click(app->collapseButton);
  EXPECT_FALSE(app->speechPlaying);
  EXPECT_FALSE(app->definitionOpen);
  EXPECT_TRUE(app->cardDismissed);
  EXPECT_TRUE(IsWindowVisible(app->pillButton));
  EXPECT_EQ(Text(app->pillButton), L"言屿 · 展开");
  EXPECT_EQ(cardSize().cx, s(112));
  EXPECT_EQ(cardSize().cy, s(36));
  expectAnchored(anchor);
  EXPECT_FALSE(IsWindowVisible(app->translationField));
  EXPECT_FALSE(IsWindowVisible(app->copyButton));
  EXPECT_EQ(app->round.translation.empty(), false);  // the round is kept
  shoot(L"pill");

  // The automatic translation does not run behind the pill.
  app->autoTranslate = true;
  size_t const mark = cloud::EventMark();
  PostMessageW(app->settingsWindow, WM_TIMER, kTranslateTimer, 0);
  pumpFor(300ms);
  EXPECT_FALSE(app->translationPending);
  EXPECT_TRUE(cloud::EventsSince(mark).empty());

  click(app->pillButton);  // the live round comes back
  EXPECT_FALSE(app->cardDismissed);
  EXPECT_FALSE(app->cardWaiting);
  EXPECT_TRUE(IsWindowVisible(app->copyButton));
  EXPECT_EQ(cardSize().cx, s(400));
  expectAnchored(anchor);

  SendMessageW(app->card, WM_CLOSE, 0, 0);  // closing collapses as well
  EXPECT_TRUE(app->cardDismissed);
  ASSERT_TRUE(tests::TakeForeground());
  fireTimer(kForegroundTimer);  // the round ends, the pill stays
  EXPECT_EQ(app->round.source.processId, 0u);
  EXPECT_TRUE(IsWindowVisible(app->card));
  RECT rect{};
  GetClientRect(app->pillButton, &rect);
  clickAt(app->pillButton, {rect.right / 2, rect.bottom / 2});
  EXPECT_TRUE(app->cardWaiting);
  EXPECT_EQ(Text(app->pillButton), L"言屿 · 待输入");
  expectAnchored(anchor);
  shoot(L"waiting-pill");

  // The next input brings the card back; the tray's restore gives the waiting pill.
  ASSERT_TRUE(sender->takeForeground());
  sentence(kHello);
  EXPECT_FALSE(app->cardWaiting);
  EXPECT_TRUE(IsWindowVisible(app->translateButton));
  SendMessageW(app->settingsWindow, WM_COMMAND, 302, 0);
  EXPECT_TRUE(app->cardWaiting);
  EXPECT_FALSE(app->cardDismissed);
  EXPECT_EQ(app->round.text, "");
  EXPECT_TRUE(IsWindowVisible(app->card));
  EXPECT_EQ(Text(app->pillButton), L"言屿 · 待输入");
}

TEST_F(CardTest, AMovedCardKeepsItsNewCorner) {
  sentence(kHello);
  RECT const rect = cardRect();
  SetWindowPos(app->card, nullptr, rect.left - s(100), rect.top - s(50), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  POINT const moved{rect.right - s(100), rect.bottom - s(50)};
  app->Command(200);
  ASSERT_TRUE(translated());
  EXPECT_EQ(cardSize().cy, s(176));
  expectAnchored(moved);
}

// Among the top-most windows a shown card keeps its place when it is refreshed, resized included (the
// text service raises its candidates over it before each key's packet), and stays up while a newer
// input waits; only a card coming up from hidden is raised above them all.
TEST_F(CardTest, OnlyACardComingUpIsRaisedAboveTheTopMostWindows) {
  sentence(kHello);
  ASSERT_TRUE(IsWindowVisible(app->card));
  RECT const rect = cardRect();
  common::WindowHandle const standIn(
      CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"Static", L"candidates", WS_POPUP | WS_BORDER,
                      rect.left - s(40), rect.top - s(60), s(300), s(100), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
  HWND const candidates = standIn.get();
  ASSERT_NE(candidates, nullptr);
  SetWindowPos(candidates, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ASSERT_TRUE(testing::Below(app->card, candidates));

  sentence(kHello + "\xE5\xAD\xA6");  // 你好学
  EXPECT_EQ(Text(app->sourceField), L"你好学");
  EXPECT_TRUE(testing::Below(app->card, candidates)) << "a packet raised the shown card";
  // With a newer input still waiting, a shown card stays up for that input to refresh.
  ++app->inputSerial;
  app->UpdateControls();
  EXPECT_TRUE(IsWindowVisible(app->card)) << "a waiting input took the card down";
  EXPECT_TRUE(testing::Below(app->card, candidates)) << "a waiting input raised the shown card";
  --app->inputSerial;
  app->Command(204);  // expanded: the card grows
  EXPECT_NE(cardSize().cy, s(92));
  EXPECT_TRUE(testing::Below(app->card, candidates)) << "resizing raised the shown card";
  app->Command(204);
  EXPECT_EQ(GetWindowLongPtrW(app->card, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
  shoot(L"below-candidates");

  app->Invalidate(true);
  ASSERT_FALSE(IsWindowVisible(app->card));
  SetWindowPos(candidates, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ASSERT_TRUE(testing::Below(app->card, candidates));
  sentence(kHello);
  ASSERT_TRUE(IsWindowVisible(app->card));
  EXPECT_TRUE(testing::Below(candidates, app->card)) << "the card came up below a top-most window";
}

TEST_F(CardTest, TheWheelScrollsTheFieldUnderIt) {
  translatedRound("long:2000");
  HWND const field = app->translationField;
  EXPECT_TRUE(HasVerticalBar(field));
  SendMessageW(field, EM_LINESCROLL, 0, 10);
  auto const first = [&] { return SendMessageW(field, EM_GETFIRSTVISIBLELINE, 0, 0); };
  LRESULT const start = first();
  ASSERT_GE(start, 3);
  SendMessageW(field, WM_MOUSEWHEEL, MAKEWPARAM(0, 60), 0);
  EXPECT_EQ(first(), start);  // half a notch is only remembered
  SendMessageW(field, WM_MOUSEWHEEL, MAKEWPARAM(0, 60), 0);
  EXPECT_EQ(first(), start - 3);
  EXPECT_EQ(app->translationWheelRemainder, 0);

  // A wheel message of the card goes to the field under the point: here the source field, whose
  // remainder is its own.
  RECT source{};
  GetWindowRect(app->sourceField, &source);
  SendMessageW(app->card, WM_MOUSEWHEEL, MAKEWPARAM(0, -60), MAKELPARAM(source.left + 2, source.top + 2));
  EXPECT_EQ(app->sourceWheelRemainder, -60);
  EXPECT_EQ(app->translationWheelRemainder, 0);
  RECT translation{};
  GetWindowRect(field, &translation);
  SendMessageW(app->card, WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(translation.left + 2, translation.top + 2));
  EXPECT_EQ(first(), start);
  shoot(L"scrolled");
}

TEST_F(CardTest, CopyPutsExactlyTheTranslationOnTheClipboard) {
  translatedRound("normal", kKnown);
  click(app->copyButton);
  EXPECT_EQ(ClipboardText(), kKnownEnglish);
  EXPECT_EQ(Text(app->noteField), L"译文已复制。");

  // Held open by another program: the failure text, and the clipboard is free again afterwards.
  std::atomic<int> step{0};
  std::thread holder([&] {
    OpenClipboard(nullptr);
    step = 1;
    while (step != 2) Sleep(5);
    CloseClipboard();
    step = 3;
  });
  while (step != 1) Sleep(5);
  app->Command(201);
  EXPECT_EQ(Text(app->noteField), L"无法复制译文，请稍后再试。");
  step = 2;
  holder.join();
  EXPECT_EQ(ClipboardText(), Wide(app->round.translation));  // opens, so nothing holds it
  shoot(L"copy-failed");

  // Nothing to copy: the clipboard is not touched.
  sentence(kHello);
  app->Command(201);
  EXPECT_EQ(Text(app->noteField), L"无法复制译文，请稍后再试。");
}

TEST_F(CardTest, FavouriteAndReadButtonsActOnTheTranslation) {
  sentence(kHello);
  EXPECT_FALSE(IsWindowEnabled(app->favouriteButton));
  EXPECT_FALSE(IsWindowEnabled(app->readButton));

  translatedRound("normal", kKnown);
  click(app->expandButton);  // 收藏 is on the expanded card only
  ASSERT_TRUE(IsWindowVisible(app->favouriteButton));
  ASSERT_TRUE(IsWindowEnabled(app->favouriteButton));
  common::CoTaskPointer<wchar_t*> root;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, root.put())));
  std::wstring const folder = std::wstring(root.get()) + L"\\Wendrake\\Favorites";
  auto saved = [&] {
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? std::vector<std::wstring>{}
                                                                          : testing::ListFolder(folder);
  };
  std::vector<std::wstring> const before = saved();
  click(app->favouriteButton);
  EXPECT_EQ(Text(app->noteField), L"已收藏到本机。");
  std::vector<std::wstring> after = saved();
  std::erase_if(after, [&](std::wstring const& name) { return std::find(before.begin(), before.end(), name) != before.end(); });
  ASSERT_EQ(after.size(), 1u);
  std::vector<uint8_t> const bytes = testing::ReadBytes(folder + L"\\" + after[0]);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), FavouriteContent(app->round.text, app->round.translation));
  DeleteFileW((folder + L"\\" + after[0]).c_str());
  shoot(L"favourite-saved");

  // Held down, 朗读 shows the pressed fill; released away from it, it runs nothing and is plain again.
  size_t const played = fakes::Recorded().played.size();
  RECT readRect{};
  GetClientRect(app->readButton, &readRect);
  POINT press{readRect.right / 2, readRect.bottom / 2};
  ClientToScreen(app->readButton, &press);
  SetCursorPos(press.x, press.y);
  MouseInput(MOUSEEVENTF_MOVE, 1, 0);
  MouseInput(MOUSEEVENTF_MOVE, -1, 0);
  pumpFor(30ms);
  MouseInput(MOUSEEVENTF_LEFTDOWN);
  pumpFor(100ms);
  EXPECT_EQ(fill(app->readButton), detail::kPlainPressed);
  leave();
  MouseInput(MOUSEEVENTF_LEFTUP);
  pumpFor(100ms);
  EXPECT_EQ(fakes::Recorded().played.size(), played);
  EXPECT_FALSE(app->speechPlaying);
  EXPECT_TRUE(pumpUntil([&] { return fill(app->readButton) == detail::kTint; }, 5s));

  // 朗读 reads exactly the translation; a second press stops it.
  click(app->readButton);
  ASSERT_EQ(fakes::Recorded().played.size(), played + 1);
  EXPECT_EQ(fakes::Recorded().played.back(), Wide(app->round.translation));
  EXPECT_TRUE(app->speechPlaying);
  EXPECT_EQ(app->speechKind, 1);
  click(app->readButton);
  EXPECT_FALSE(app->speechPlaying);

  // A translation over 4096 units would never be read, so the button does not claim a reading.
  translatedRound("long:5000");
  app->Command(211);
  EXPECT_FALSE(app->speechPlaying);
  EXPECT_EQ(fakes::Recorded().played.size(), played + 1);
}

TEST_F(CardTest, NoCardWhileCloudLearningIsOff) {
  app->cloudLearning = false;
  app->Invalidate(false);
  sentence(kHello);
  EXPECT_FALSE(IsWindowVisible(app->card));
  SendMessageW(app->settingsWindow, WM_COMMAND, 302, 0);
  EXPECT_FALSE(IsWindowVisible(app->card));
}

TEST_F(CardTest, ALongTranslationAndFailedTranslations) {
  translatedRound("long:32000");
  EXPECT_EQ(app->round.translation.size(), 32000u);
  EXPECT_EQ(cardSize().cy, s(224));
  EXPECT_TRUE(HasVerticalBar(app->translationField));
  LRESULT const before = SendMessageW(app->translationField, EM_GETFIRSTVISIBLELINE, 0, 0);
  SendMessageW(app->translationField, WM_MOUSEWHEEL, MAKEWPARAM(0, -120), 0);
  EXPECT_GT(SendMessageW(app->translationField, EM_GETFIRSTVISIBLELINE, 0, 0), before);
  app->Command(201);
  EXPECT_EQ(ClipboardText().size(), 32000u);
  shoot(L"translated-32000");

  for (std::string const mode : {"error:busy", "refuse"}) {
    sentence(kHello);
    cloud::SetMode(mode);
    app->Command(200);
    EXPECT_FALSE(IsWindowEnabled(app->translateButton)) << mode;
    ASSERT_TRUE(translated()) << mode;
    cloud::SetMode("normal");
    std::wstring const note = Text(app->noteField);
    EXPECT_FALSE(note.empty()) << mode;
    EXPECT_LE(note.size(), 200u) << mode;
    EXPECT_EQ(note, app->roundMessage) << mode;
    EXPECT_NE(note, kTranslating) << mode;
    EXPECT_EQ(Text(app->sourceField), Wide(kHello)) << mode;
    EXPECT_TRUE(IsWindowEnabled(app->translateButton)) << mode;
    EXPECT_TRUE(IsWindowVisible(app->translateButton)) << mode;
  }
  shoot(L"failed");
}

TEST_F(CardTest, AClickOnAWordSelectsIt) {
  translatedRound("normal", kKnown);
  HWND const field = app->translationField;
  // "Hello, I am ...": a letter of "am", then the comma.
  struct Click {
    int character;
    bool word;
    DWORD start, end;
  };
  Click const clicks[] = {{10, true, 9, 11}, {5, false, 0, 0}};
  for (auto const& c : clicks) {
    SendMessageW(field, EM_SETSEL, c.character, c.character);
    LRESULT const at = SendMessageW(field, EM_POSFROMCHAR, c.character, 0);
    clickAt(field, {static_cast<short>(LOWORD(at)) + 2, static_cast<short>(HIWORD(at)) + s(10)});
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    if (c.word) {
      EXPECT_EQ(start, c.start) << c.character;
      EXPECT_EQ(end, c.end) << c.character;
    } else {
      EXPECT_EQ(start, end) << c.character;
    }
    EXPECT_EQ(sender->command("foreground"), "foreground 1");
  }
}

TEST_F(CardTest, TheEditMenuOffersTheLookupForABoundedSelection) {
  translatedRound("normal", kKnown);
  HWND const field = app->translationField;
  // The menu runs its own loop: another thread reads its item and closes it.
  auto const menuItem = [&](DWORD start, DWORD end) {
    SendMessageW(field, EM_SETSEL, start, end);
    std::wstring item;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      auto const deadline = std::chrono::steady_clock::now() + 5s;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        if (HWND const menu = FindWindowW(L"#32768", nullptr); menu && IsWindowVisible(menu)) {
          auto const handle = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
          wchar_t text[128]{};
          if (handle) GetMenuStringW(handle, 0, text, 128, MF_BYPOSITION);
          item = text;
          PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
          return;
        }
        Sleep(10);
      }
    });
    RECT rect{};
    GetWindowRect(field, &rect);
    SendMessageW(field, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(field), MAKELPARAM(rect.left + 4, rect.top + 4));
    done = true;
    reader.join();
    return item;
  };
  EXPECT_EQ(menuItem(6, 11), L"言屿：查看单词 / 词组释义");  // " I am", trimmed to "I am"
  // Nothing selected: the edit's own menu instead.
  EXPECT_NE(menuItem(0, 0), L"言屿：查看单词 / 词组释义");
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
}

// The card never has the foreground, and a menu whose owner is not in front neither closes on a click
// outside it nor sees Esc, which goes to the application in front. A real click in the typing
// application or Esc ends either menu of the field, and the click or the key still reaches that
// application.
TEST_F(CardTest, AClickElsewhereOrEscEndsTheFieldsMenu) {
  translatedRound("normal", kKnown);
  HWND const field = app->translationField;
  std::string const window = sender->command("window");
  ASSERT_EQ(window.rfind("window ", 0), 0u) << window;
  auto const typing = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(window.substr(7))));
  POINT const inTyping = testing::CentreOf(testing::RectIn(typing));
  // What the typing application received so far: mouse buttons and Esc keys.
  auto const received = [&] {
    unsigned buttons = 0;
    unsigned escapes = 0;
    std::sscanf(sender->command("input").c_str(), "input %u %u", &buttons, &escapes);
    return std::pair{buttons, escapes};
  };
  struct Row {
    char const* name;
    DWORD start, end;  // the selection: " I am" opens the lookup menu, none the edit's own
    bool click;        // a click in the typing application, else Esc
  };
  Row const rows[] = {
      {"lookup menu, click", 6, 11, true},
      {"lookup menu, Esc", 6, 11, false},
      {"the edit's own menu, click", 0, 0, true},
      {"the edit's own menu, Esc", 0, 0, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto const before = received();
    SendMessageW(field, EM_SETSEL, row.start, row.end);
    bool opened = false;
    bool stayed = false;
    std::atomic<bool> finished{false};
    std::thread user([&] {
      struct Finish {
        std::atomic<bool>& flag;
        ~Finish() { flag = true; }
      } const finish{finished};
      auto deadline = std::chrono::steady_clock::now() + 5s;
      HWND menu = nullptr;
      while (!((menu = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(menu))) {
        if (std::chrono::steady_clock::now() > deadline) return;
        Sleep(10);
      }
      opened = true;
      Sleep(100);
      if (row.click) {
        testing::Click(inTyping);
      } else {
        testing::PressKey(VK_ESCAPE);
      }
      deadline = std::chrono::steady_clock::now() + 2s;
      while (IsWindowVisible(menu) && std::chrono::steady_clock::now() < deadline) Sleep(10);
      if (IsWindowVisible(menu)) {
        stayed = true;
        PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);  // so that a failure does not hang the test
      }
    });
    RECT rect{};
    GetWindowRect(field, &rect);
    SendMessageW(field, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(field), MAKELPARAM(rect.left + 4, rect.top + 4));
    // The UI thread goes on dispatching, as the companion's does: the rest of the input that ended
    // the menu still passes its hooks.
    pumpUntil([&] { return finished.load(); }, 10s);
    user.join();
    ASSERT_TRUE(opened);
    EXPECT_FALSE(stayed) << "the menu stayed open";
    // The typing application counts its input on its window's thread and answers on another: wait a
    // moment for what it has been sent.
    unsigned const buttons = row.click ? 1u : 0u;
    unsigned const escapes = row.click ? 0u : 1u;
    auto after = received();
    pumpUntil([&] {
      after = received();
      return after.first - before.first >= buttons && after.second - before.second >= escapes;
    }, 2s);
    EXPECT_EQ(after.first - before.first, buttons) << "mouse buttons in the typing application";
    EXPECT_EQ(after.second - before.second, escapes) << "Esc keys in the typing application";
    EXPECT_EQ(sender->command("foreground"), "foreground 1");
    EXPECT_FALSE(app->definitionOpen);
  }
}

// Chooses the single item of the next popup menu from another thread, after running `meanwhile` while
// the menu is open; gives up when no menu comes within 5 s.
std::thread ChooseInMenu(std::function<void()> meanwhile = {}) {
  return std::thread([meanwhile] {
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    HWND menu = nullptr;
    while (!((menu = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(menu))) {
      if (std::chrono::steady_clock::now() > deadline) return;
      Sleep(10);
    }
    Sleep(100);
    if (meanwhile) meanwhile();
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  });
}

// The edit menu runs its own loop: a packet drained inside it starts another round, and the choice
// made afterwards belongs to the old one, so it opens nothing.
TEST_F(CardTest, AMenuChoiceAfterTheRoundChangedOpensNothing) {
  for (bool const newRound : {false, true}) {
    translatedRound("normal", kKnown);
    HWND const field = app->translationField;
    SendMessageW(field, EM_SETSEL, 6, 11);  // " I am"
    uint64_t const serial = app->inputSerial;
    std::thread chooser = ChooseInMenu([&] {
      if (!newRound) return;
      ASSERT_EQ(sender->command("send " + tests::Hex(ime::Packet("sentence", tests::kStream, ++generation, kHello,
                                                                       120, 240))).rfind("handled ", 0),
                0u);
      // Taken out of the inbox by the menu's loop; the keys are handled after that drain.
      auto const deadline = std::chrono::steady_clock::now() + 5s;
      while ((app->inputSerial == serial || inboxSize() != 0) && std::chrono::steady_clock::now() < deadline) Sleep(5);
    });
    RECT rect{};
    GetWindowRect(field, &rect);
    SendMessageW(field, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(field), MAKELPARAM(rect.left + 4, rect.top + 4));
    chooser.join();
    pumpFor(100ms);
    if (newRound) {
      EXPECT_EQ(app->round.text, kHello);
      EXPECT_FALSE(app->definitionOpen);
      EXPECT_FALSE(IsWindowVisible(app->wordPanel));
    } else {
      EXPECT_TRUE(app->definitionOpen);
      EXPECT_EQ(app->definitionWord, L"I am");
    }
    app->Command(223);
  }
}

// Real mouse: a phrase dragged over in 本轮原文 is what the edit menu's 查词 looks up, and in the
// translation a click on a second word while the first is selected opens the second.
TEST_F(CardTest, ADraggedPhraseAndASecondClickedWordAreLookedUp) {
  translatedRound("normal", kKnown);
  click(app->expandButton);
  ASSERT_TRUE(IsWindowVisible(app->sourceField));
  HWND const source = app->sourceField;
  // 你好，今天我在学习英语。: from 学 (7) to the full stop (11).
  POINT const from = testing::CharacterPoint(source, 7);
  POINT const to = testing::CharacterPoint(source, 11);
  testing::MoveMouse(from);
  pumpFor(30ms);
  testing::MouseButton(true, from);
  pumpFor(50ms);
  for (int step = 1; step <= 4; ++step) {
    testing::MoveMouse({from.x + (to.x - from.x) * step / 4, from.y});
    pumpFor(30ms);
  }
  testing::MouseButton(false, to);
  pumpFor(100ms);
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(source, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(end, 11u);
  shoot(L"dragged-phrase");

  std::thread chooser = ChooseInMenu();
  testing::RightClick(to);
  ASSERT_TRUE(pumpUntil([&] { return app->definitionOpen; }, 5s));
  chooser.join();
  EXPECT_EQ(app->definitionWord, L"学习英语");
  EXPECT_EQ(Text(app->wordTitle), L"学习英语");
  EXPECT_EQ(sender->command("foreground"), "foreground 1");

  // "Hello, I am studying English today.": studying (12..20), then English (21..28).
  HWND const translation = app->translationField;
  testing::Click(testing::CharacterPoint(translation, 14));
  ASSERT_TRUE(pumpUntil([&] { return app->definitionWord == L"studying"; }, 5s));
  SendMessageW(translation, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 12u);
  EXPECT_EQ(end, 20u);
  testing::Click(testing::CharacterPoint(translation, 23));
  EXPECT_TRUE(pumpUntil([&] { return app->definitionWord == L"English"; }, 5s));
  SendMessageW(translation, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 21u);
  EXPECT_EQ(end, 28u);
  EXPECT_TRUE(app->definitionOpen);
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
  shoot(L"second-word");
}

// A translation of two paragraphs comes joined by a lone LF, as the cloud client joins them, and the
// card shows it unchanged, so that a click or a selection in the field maps onto the translation one
// position to one. It relies on the EDIT breaking the line at the lone LF as it does at CR LF
// (Windows 10 1809 and later do; so does this Wine).
TEST_F(CardTest, TwoParagraphsInTheTranslationField) {
  sentence(kHello);
  std::wstring const joined = L"First paragraph.\nSecond paragraph.";
  app->Post(translationEvent({true, joined, L"ok"}));
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  HWND const field = app->translationField;
  EXPECT_EQ(Text(field), joined);
  LRESULT const lone = SendMessageW(field, EM_GETLINECOUNT, 0, 0);
  shoot(L"two-paragraphs");
  SetWindowTextW(field, L"First paragraph.\r\nSecond paragraph.");
  LRESULT const pair = SendMessageW(field, EM_GETLINECOUNT, 0, 0);
  SetWindowTextW(field, joined.c_str());
  std::printf("[card] two paragraphs show %d line(s) joined by LF, %d by CR LF\n", static_cast<int>(lone),
              static_cast<int>(pair));
  EXPECT_EQ(pair, 2);
  EXPECT_EQ(lone, pair);
}

// A drag by the top strip (HTCAPTION) moves the card by the pointer's way and leaves the typing
// application in the foreground, so the round and the card stay. Left to DefWindowProc, Wine first
// tried to activate the card, which the focus hook refuses: the card did not move and no window had
// the foreground (measured: moved by (0, 0)), which ends the round at the next foreground check.
TEST_F(CardTest, ADragByTheTopStrip) {
  sentence(kHello);
  RECT const before = cardRect();
  POINT const grip = testing::ScreenPoint(app->card, {s(100), s(10)});
  testing::MoveMouse(grip);
  pumpFor(50ms);
  // From another thread: the move loop that the caption starts runs inside this thread's dispatch.
  std::thread hand([grip] {
    testing::MouseButton(true, grip);
    Sleep(150);
    for (int i = 1; i <= 10; ++i) {
      testing::MoveMouse({grip.x - 5 * i, grip.y - 3 * i});
      Sleep(30);
    }
    testing::MouseButton(false, {grip.x - 50, grip.y - 30});
  });
  pumpFor(1200ms);
  hand.join();
  pumpFor(200ms);
  RECT const after = cardRect();
  bool const kept = sender->ownsForeground();
  std::printf("[card] drag by the top strip: moved by (%ld, %ld), sender in the foreground: %d\n",
              after.left - before.left, after.top - before.top, kept ? 1 : 0);
  EXPECT_EQ(after.left - before.left, -50);
  EXPECT_EQ(after.top - before.top, -30);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
  EXPECT_TRUE(kept);
  app->CheckForeground();  // as timer 2 does
  EXPECT_EQ(app->round.text, kHello);
  EXPECT_TRUE(IsWindowVisible(app->card));
  // The card keeps its new corner from now on.
  app->Command(200);
  ASSERT_TRUE(translated());
  expectAnchored({after.right, after.bottom});
}

}  // namespace
}  // namespace wendrake::app
