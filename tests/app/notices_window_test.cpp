// The notices window of an App in the test process: what opens it and what it shows, marking the
// notices read, closing and reopening, expiry, its layout at the window's DPI and after a DPI change,
// the keyboard, its colours on the screen, and notices that are odd or many.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/toolkit.h"
#include "tests/app/fakes.h"
#include "tests/app/screenshot.h"
#include "tests/support/gui.h"

namespace wendrake::app {
namespace {

namespace fakes = tests::fakes;
namespace gui = wendrake::testing;
using Clock = std::chrono::steady_clock;
using services::release::Event;
using services::release::Notice;

// The caption that found() matches together with kNoticesClass; if the window's title changes,
// found() returns null and every test that opens the window fails.
constexpr wchar_t kTitle[] = L"言屿 · 公告";

// A rectangle as left, top, width, height, for comparing with the layout's.
RECT PlaceOf(HWND child, HWND parent) {
  // MapWindowPoints with a count of 2 treats the RECT as two POINTs and converts both corners from
  // screen coordinates into the parent's client coordinates.
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  // The result is not a true RECT: right holds the width and bottom the height, the same form
  // ComputeNoticeGeometry's rows and kLayouts use.
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// Prints a left, top, width, height RECT as "left,top widthxheight"; {16, 16, 568, 340} gives
// "16,16 568x340", the form kLayouts stores.
std::string Describe(RECT const& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "x" +
         std::to_string(r.bottom);
}

Notice MakeNotice(std::string id, std::string title, std::string body) {
  Notice notice;
  notice.id = std::move(id);
  notice.title = std::move(title);
  notice.body = std::move(body);
  // Every notice made here carries minBuild 1 and maxBuild 100.
  notice.minBuild = 1;
  notice.maxBuild = 100;
  return notice;
}

std::wstring Text(HWND control) {
  int const length = GetWindowTextLengthW(control);
  // One extra unit leaves room for GetWindowTextW's terminating null. The resize then keeps only
  // the count actually copied, so the string has no trailing null.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return text;
}

HWND FocusedWindow() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // Thread id 0 asks for the foreground thread's GUI state, so the focus is read from whichever
  // thread owns the foreground window; null if the call fails.
  return GetGUIThreadInfo(0, &info) ? info.hwndFocus : nullptr;
}

class NoticesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    detail::AppSeams seams;
    // Timers become no-ops and the clock reads the fixture's now. Tests therefore move time by
    // changing now and deliver WM_TIMER with kReleaseTimer themselves.
    seams.setTimer = [](UINT_PTR, UINT) {};
    seams.killTimer = [](UINT_PTR) {};
    seams.unixNow = [this] { return now; };
    app = std::make_unique<App>(GetModuleHandleW(nullptr), std::move(seams));
    ASSERT_EQ(app->Start(false), App::kRunning);
    app->Command(122);  // the update page, where the notices button is
    ShowWindow(app->settingsWindow, SW_SHOWNORMAL);
    SetWindowPos(app->settingsWindow, HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE);
    SetForegroundWindow(app->settingsWindow);
    gui::MoveMouse({1, 1});  // away from every button, so that none is drawn under the mouse
    // Lets the settings window show and paint before any test acts on it.
    gui::PumpFor(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    // The App is destroyed first, so messages its teardown leaves behind are dropped rather than
    // reaching the next test.
    app.reset();
    gui::DropMessages();
  }

  // The same through the companion's own loop step, so that IsDialogMessageW sees the keys.
  template <typename Done>
  bool pumpDialogUntil(Done done, std::chrono::milliseconds patience) {
    // Each round drains every queued message through app->Dispatch before testing done, so a
    // condition that is already true still returns true after the first drain. Between rounds it
    // waits at most 10 ms for new input.
    auto const deadline = Clock::now() + patience;
    for (;;) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) app->Dispatch(message);
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

  void report(Event event) {
    // The fake hands the event to the App. The pump then waits until the App's inbox, read under
    // inboxMutex, is empty, which means the event has been consumed.
    ASSERT_TRUE(fakes::ReportRelease(std::move(event)));
    ASSERT_TRUE(gui::PumpUntil([&] {
      std::lock_guard lock(app->inboxMutex);
      return app->inbox.empty();
    }));
    // Extra time for the repaints the handled event causes.
    gui::PumpFor(std::chrono::milliseconds(20));
  }
  void reportNotices(std::vector<Notice> notices, int64_t unread, int64_t validFor, bool userInitiated) {
    Event event;
    event.kind = Event::NoticeCheck;
    event.status = Event::Done;
    event.userInitiated = userInitiated;
    event.message = L"言屿服务公告";
    event.notices = std::move(notices);
    event.unread = unread;
    // Expiry is relative to the fake clock: with now at 1'800'000'000 and validFor 3600,
    // validUntil is 1'800'003'600.
    event.validUntil = now + validFor;
    report(std::move(event));
  }
  void reportTwo(int64_t validFor = 3600) {
    // Unread is 1 although two notices are given, so the button reads 公告（1）.
    reportNotices({MakeNotice("n1", "维护通知", "服务将于周六维护。"), MakeNotice("n2", "New", "Line one.")}, 1,
                  validFor, false);
  }

  HWND found() const { return FindWindowW(kNoticesClass, kTitle); }
  // A window that exists but is hidden counts as not shown.
  bool shown() const { return app->noticesWindow && IsWindowVisible(app->noticesWindow); }
  // Command 108 as the update page's button runs it, the window then painted.
  void open() {
    app->Command(108);
    gui::PumpFor(std::chrono::milliseconds(50));
  }
  // Scales at the notices window's current DPI as noticesDpi holds it, so pixel offsets follow a
  // DPI change.
  int s(int dips) const { return detail::Scale(dips, app->noticesDpi); }
  std::vector<std::string> markings() const {
    std::vector<std::string> marked;
    for (auto const& step : fakes::Steps()) {
      // rfind at position 0 is a prefix test; the markRead steps keep the fake's order.
      if (step.rfind("markRead", 0) == 0) marked.push_back(step);
    }
    return marked;
  }

  COLORREF pixel(HWND window, int x, int y) {
    // The whole notices window is redrawn and given 100 ms to reach the screen, because
    // ScreenPixel reads the screen and not the window's memory. Anything covering the window would
    // change the result.
    RedrawWindow(app->noticesWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    gui::PumpFor(std::chrono::milliseconds(100));
    return gui::ScreenPixel(gui::ScreenPoint(window, {x, y}));
  }
  void shoot(std::wstring const& state) {
    RedrawWindow(app->noticesWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    gui::PumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(tests::SaveScreenshot(app->noticesWindow, L"notices_window", state, gui::TestDpi()));
  }

  int64_t now = 1'800'000'000;
  std::unique_ptr<App> app;
};

TEST_F(NoticesWindowTest, OpeningShowsTheNoticesInFeedOrderAndMarksThemRead) {
  reportTwo();
  EXPECT_EQ(Text(app->noticesButton), L"公告（1）");
  EXPECT_EQ(app->noticesWindow, nullptr);  // a scheduled result opens nothing

  open();
  HWND const window = found();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, app->noticesWindow);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(GetWindow(window, GW_OWNER), app->settingsWindow);
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  // Each notice becomes its title, CRLF, its body, CRLF and a blank line, in the order the feed
  // gave them.
  EXPECT_EQ(Text(app->noticesField), L"维护通知\r\n服务将于周六维护。\r\n\r\nNew\r\nLine one.\r\n\r\n");
  // A text limit of 131072 characters.
  EXPECT_EQ(SendMessageW(app->noticesField, EM_GETLIMITTEXT, 0, 0), 0x20000);
  // Opening marks all shown notices in one step, their ids joined by commas in feed order.
  EXPECT_EQ(markings(), std::vector<std::string>{"markRead n1,n2"});
  // After marking, the button drops its unread count.
  EXPECT_EQ(Text(app->noticesButton), L"查看公告");
  shoot(L"open");

  // The tray menu's third item is the same command.
  ShowWindow(window, SW_HIDE);
  // The count is put back by hand so that reopening through the tray can be seen to clear it
  // again.
  SetWindowTextW(app->noticesButton, L"公告（1）");
  // Cleared before the tray message below, whose lParam carries a bare WM_RBUTTONUP.
  app->trayVersion4 = false;
  SetForegroundWindow(app->settingsWindow);
  // The tray menu runs modally inside SendMessageW, so the keys must come from another thread. It
  // waits up to 10 seconds for a window of the popup menu class #32768, then lets the menu settle.
  // Three Downs from no highlight reach the third item, and Enter runs it.
  std::thread keys([] {
    auto const deadline = Clock::now() + std::chrono::seconds(10);
    while (!FindWindowW(L"#32768", nullptr) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (WORD key : {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}) {
      gui::PressKey(key);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Returns only after the menu has been dismissed by the key thread.
  SendMessageW(app->settingsWindow, kTrayMessage, 1, WM_RBUTTONUP);
  keys.join();
  gui::PumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(found(), window);  // the same window, shown again
  // Reopening marks the same notices again, as a second identical step.
  EXPECT_EQ(markings(), (std::vector<std::string>{"markRead n1,n2", "markRead n1,n2"}));
  EXPECT_EQ(Text(app->noticesButton), L"查看公告");
}

TEST_F(NoticesWindowTest, OpeningEndsTheRoundAndALateTranslationIsNotShown) {
  // A round typed in this process, whose window has the foreground, with its translation shown.
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  // The process id plus its creation time, packed into 64 bits as high << 32 | low, identify this
  // process as the round's source.
  Source const source{GetCurrentProcessId(),
                      static_cast<int64_t>(uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime)};
  app->cloudLearning = true;
  UiEvent input;
  input.kind = UiEvent::Input;
  input.input.type = InputType::Sentence;
  input.input.generation = 1;
  input.input.stream = std::string(32, 'a');
  input.input.text = "你好";
  input.input.source = source;
  app->Post(std::move(input));  // which numbers it
  // Handles the posted event now, on this thread.
  app->DrainInbox();
  ASSERT_EQ(app->round.text, "你好");
  // Taken while the round is current, so the same ticket can be replayed after the round ends.
  TranslationTicket const ticket = app->round.Ticket();
  // Builds a fresh event each call with the same ticket and the current inputSerial. The only
  // difference between the two posts is whether the round still accepts the ticket.
  auto const translation = [&] {
    UiEvent event;
    event.kind = UiEvent::Translation;
    event.translation.ok = true;
    event.translation.text = L"Hello";
    event.ticket = ticket;
    event.inputSerial = app->inputSerial;
    return event;
  };
  app->translationPending = true;
  app->Post(translation());
  app->DrainInbox();
  ASSERT_EQ(app->round.translation, "Hello");
  ASSERT_TRUE(IsWindowVisible(app->card));
  ASSERT_EQ(Text(app->translationField), L"Hello");

  reportTwo();
  open();
  ASSERT_TRUE(shown());
  // Opening the notices ends the round: the card is hidden, both fields are emptied, and the
  // round's text, translation and source are reset.
  EXPECT_FALSE(IsWindowVisible(app->card));
  EXPECT_EQ(Text(app->translationField), L"");
  EXPECT_EQ(Text(app->sourceField), L"");
  EXPECT_TRUE(app->round.translation.empty());
  EXPECT_TRUE(app->round.text.empty());
  EXPECT_EQ(app->round.source, Source{});
  EXPECT_FALSE(app->round.IsCurrent(ticket));

  // The same translation, arriving after the round ended, must leave the card hidden and the field
  // empty.
  app->translationPending = true;
  app->Post(translation());
  app->DrainInbox();
  EXPECT_TRUE(app->round.translation.empty());
  EXPECT_NE(app->roundMessage, kTranslationShown);
  EXPECT_EQ(Text(app->translationField), L"");
  EXPECT_FALSE(IsWindowVisible(app->card));
}

TEST_F(NoticesWindowTest, ClosingOnlyHidesAndReopeningShowsTheCacheOfThatMoment) {
  reportTwo();
  open();
  HWND const window = app->noticesWindow;
  ASSERT_TRUE(shown());

  // 关闭, clicked.
  RECT const button = PlaceOf(app->noticesCloseButton, app->noticesCloseButton);
  // With the button as its own parent the origin is 0,0, so half the width and height give its
  // centre in client coordinates.
  POINT centre{button.right / 2, button.bottom / 2};
  ClientToScreen(app->noticesCloseButton, &centre);
  gui::Click(centre);
  ASSERT_TRUE(gui::PumpUntil([&] { return !IsWindowVisible(window); }));
  EXPECT_TRUE(IsWindow(window));
  // Closing only hides the window; the handle stays valid and stored.
  EXPECT_EQ(app->noticesWindow, window);

  // The close box, clicked where the window's own hit test finds it.
  open();
  ASSERT_TRUE(shown());
  RECT outer{};
  GetWindowRect(window, &outer);
  POINT box{};
  // Scans the top 80 rows, each from the right edge leftwards over 159 pixels, asking the window's
  // own WM_NCHITTEST at screen coordinates. It stops at the first HTCLOSE and moves 4 pixels
  // inward, keeping the edge point if the inward one misses.
  for (int y = outer.top; y < outer.top + 80 && box.x == 0; ++y) {
    for (int x = outer.right - 1; x > outer.right - 160; --x) {
      if (SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
        box = {x - 4, y + 4};
        if (SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(box.x, box.y)) != HTCLOSE) box = {x, y};
        break;
      }
    }
  }
  ASSERT_NE(box.x, 0) << "no close box found";
  gui::Click(box);
  ASSERT_TRUE(gui::PumpUntil([&] { return !IsWindowVisible(window); }));
  EXPECT_TRUE(IsWindow(window));

  // Another check has changed the cache meanwhile: the next opening shows it, in the same window.
  reportNotices({MakeNotice("n3", "更新", "新内容。")}, 1, 3600, false);
  open();
  EXPECT_TRUE(shown());
  EXPECT_EQ(app->noticesWindow, window);
  EXPECT_EQ(Text(app->noticesField), L"更新\r\n新内容。\r\n\r\n");
  // Only the new notice is marked.
  EXPECT_EQ(markings().back(), "markRead n3");
}

TEST_F(NoticesWindowTest, ExpiredNoticesHideTheWindowAndAreAskedForAgain) {
  // validUntil is now + 2. The first tick at now leaves the notices valid; after now += 2 the time
  // equals validUntil, and that already counts as expired.
  reportTwo(2);
  open();
  ASSERT_TRUE(shown());
  SendMessageW(app->settingsWindow, WM_TIMER, kReleaseTimer, 0);
  EXPECT_TRUE(shown());  // still valid
  now += 2;
  SendMessageW(app->settingsWindow, WM_TIMER, kReleaseTimer, 0);
  EXPECT_FALSE(shown());
  EXPECT_TRUE(app->notices.empty());
  // Expiry empties the cache, zeroes its deadline and removes the count from the button.
  EXPECT_EQ(app->noticesValidUntil, 0);
  EXPECT_EQ(Text(app->noticesButton), L"查看公告");

  size_t const marked = markings().size();
  // With nothing cached, the command asks the manager for notices, marks the request and shows the
  // checking status. It opens and marks nothing.
  open();
  EXPECT_FALSE(shown());
  EXPECT_EQ(fakes::Steps().back(), "checkNotices");
  EXPECT_TRUE(app->noticesRequested);
  EXPECT_EQ(Text(app->updateStatusField), L"正在检查有效公告…");
  EXPECT_EQ(markings().size(), marked);
}

TEST_F(NoticesWindowTest, NoticesExpiredBeforeTheCommandOpenNothing) {
  reportTwo(2);
  // now equals validUntil, so the command itself must find the cache expired, without waiting for
  // a timer tick.
  now += 2;  // no tick has cleared them yet
  open();
  EXPECT_EQ(app->noticesWindow, nullptr);
  EXPECT_EQ(found(), nullptr);
  EXPECT_EQ(fakes::Steps().back(), "checkNotices");
  EXPECT_TRUE(markings().empty());
}

TEST_F(NoticesWindowTest, AskedForNoticesOpenOnlyWhileTheSettingsWindowIsInFront) {
  // Nothing cached: 108 asks the manager.
  open();
  ASSERT_EQ(fakes::Steps().back(), "checkNotices");
  ASSERT_TRUE(app->noticesRequested);
  // Another window of this process in front when the answer arrives.
  HWND const other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 100, 200, 100,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  gui::PumpFor(std::chrono::milliseconds(50));
  // The condition under test: a user-initiated answer arrives while the settings window is not in
  // front.
  ASSERT_FALSE(app->SettingsIsForeground());
  // The answer still updates the button and clears the request, but opens and marks nothing.
  reportNotices({MakeNotice("n1", "a", "b"), MakeNotice("n2", "c", "d")}, 2, 3600, true);
  EXPECT_EQ(Text(app->noticesButton), L"公告（2）");
  EXPECT_FALSE(app->noticesRequested);
  EXPECT_EQ(app->noticesWindow, nullptr);
  EXPECT_TRUE(markings().empty());
  DestroyWindow(other);

  // Asked again with the settings window in front: the answer opens the window.
  app->notices.clear();
  app->noticesValidUntil = 0;
  SetForegroundWindow(app->settingsWindow);
  open();
  ASSERT_TRUE(app->SettingsIsForeground());
  reportNotices({MakeNotice("n1", "a", "b"), MakeNotice("n2", "c", "d")}, 2, 3600, true);
  EXPECT_TRUE(shown());
  EXPECT_EQ(GetForegroundWindow(), app->noticesWindow);
  EXPECT_EQ(markings(), std::vector<std::string>{"markRead n1,n2"});
  EXPECT_EQ(Text(app->noticesButton), L"查看公告");
}

TEST(NoticeGeometryTest, ControlsFollowTheClientSizeAndDpi) {
  struct Row {
    int width, height;
    UINT dpi;
    RECT field, button;  // left, top, width, height
  };
  Row const rows[] = {
      {600, 420, 96, {16, 16, 568, 340}, {494, 372, 90, 32}},
      {900, 630, 144, {24, 24, 852, 510}, {741, 558, 135, 48}},
      {600, 420, 0, {16, 16, 568, 340}, {494, 372, 90, 32}},
      // Smaller than the controls need: each keeps a pixel and the button stays at the margin.
      {100, 60, 96, {16, 16, 68, 1}, {16, 16, 90, 32}},
  };
  for (auto const& row : rows) {
    detail::NoticeGeometry const g = detail::ComputeNoticeGeometry(row.width, row.height, row.dpi);
    EXPECT_TRUE(EqualRect(&g.field, &row.field)) << row.width << "x" << row.height << "@" << row.dpi << ": "
                                                 << Describe(g.field);
    EXPECT_TRUE(EqualRect(&g.button, &row.button)) << row.width << "x" << row.height << "@" << row.dpi << ": "
                                                   << Describe(g.button);
  }
}

// The issue's figures at the two DPIs of the runs: client, text and button.
struct DpiLayout {
  UINT dpi;
  int clientWidth, clientHeight;
  char const* field;
  char const* button;
  LONG fontHeight;
};
// lfHeight is negative, which in GDI means a character height in pixels: 14 at 96 DPI and 21 at
// 144.
constexpr DpiLayout kLayouts[] = {
    {96, 600, 420, "16,16 568x340", "494,372 90x32", -14},
    {144, 900, 630, "24,24 852x510", "741,558 135x48", -21},
};

void ExpectLayout(App const& app, DpiLayout const& want) {
  HWND const window = app.noticesWindow;
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, want.clientWidth) << want.dpi;
  EXPECT_EQ(client.bottom, want.clientHeight) << want.dpi;
  EXPECT_EQ(Describe(PlaceOf(app.noticesField, window)), want.field);
  EXPECT_EQ(Describe(PlaceOf(app.noticesCloseButton, window)), want.button);
  for (HWND control : {app.noticesField, app.noticesCloseButton}) {
    auto const font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    // Both controls share the App's single notices font.
    ASSERT_EQ(font, app.noticesFont);
    LOGFONTW info{};
    ASSERT_TRUE(GetObjectW(font, sizeof info, &info));
    EXPECT_EQ(info.lfHeight, want.fontHeight) << want.dpi;
  }
  MINMAXINFO limits{};
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The minimum track size is a 300×220 DIP client, turned into an outer window size at the
  // expected DPI.
  SIZE const minimum = detail::OuterSize(window, detail::Scale(300, want.dpi), detail::Scale(220, want.dpi), want.dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, minimum.cx) << want.dpi;
  EXPECT_EQ(limits.ptMinTrackSize.y, minimum.cy) << want.dpi;
}

TEST_F(NoticesWindowTest, LayoutAtTheWindowDpiAndAfterADpiChange) {
  reportTwo();
  open();
  ASSERT_TRUE(shown());
  HWND const window = app->noticesWindow;
  ASSERT_EQ(app->noticesDpi, gui::TestDpi());
  // The expected row is chosen by the run's DPI; the assert below catches a DPI matching neither
  // row.
  DpiLayout const& first = app->noticesDpi == 144 ? kLayouts[1] : kLayouts[0];
  ASSERT_EQ(first.dpi, app->noticesDpi);
  ExpectLayout(*app, first);

  // To the other DPI, as a move to another monitor would, with a suggested rectangle that reaches past
  // the work area's bottom right. It holds the new client inside the frame that Wine draws, which
  // stays at the run's DPI; Windows would suggest the frame of the new DPI.
  DpiLayout const& second = first.dpi == 96 ? kLayouts[1] : kLayouts[0];
  RECT const work = detail::WorkArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
  SIZE const outer = detail::OuterSize(window, second.clientWidth, second.clientHeight, first.dpi);
  ASSERT_LE(outer.cx, work.right - work.left);
  ASSERT_LE(outer.cy, work.bottom - work.top);
  // The suggested rectangle is centred on the work area's bottom-right corner, so three quarters
  // of it lie outside the work area. The checks below require the App to keep the size but move
  // the window fully back inside.
  RECT const suggested{work.right - outer.cx / 2, work.bottom - outer.cy / 2, work.right + outer.cx / 2,
                       work.bottom + outer.cy / 2};
  // Both words of wParam carry the new DPI; lParam points to the suggested window rectangle.
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(second.dpi, second.dpi), reinterpret_cast<LPARAM>(&suggested));
  gui::PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(app->noticesDpi, second.dpi);
  RECT moved{};
  GetWindowRect(window, &moved);
  EXPECT_EQ(moved.right - moved.left, outer.cx);
  EXPECT_EQ(moved.bottom - moved.top, outer.cy);
  EXPECT_GE(moved.left, work.left);
  EXPECT_GE(moved.top, work.top);
  EXPECT_LE(moved.right, work.right);
  EXPECT_LE(moved.bottom, work.bottom);
  ExpectLayout(*app, second);
  shoot(L"after-change-to-" + std::to_wstring(second.dpi));
}

TEST_F(NoticesWindowTest, TabMovesBetweenTheTextAndTheButton) {
  reportTwo();
  open();
  ASSERT_TRUE(shown());
  SetFocus(app->noticesField);
  ASSERT_EQ(FocusedWindow(), app->noticesField);
  // A real key press. Tab moves focus only when IsDialogMessageW sees it, which happens in
  // app->Dispatch, so pumpDialogUntil is used rather than gui's pump.
  gui::PressKey(VK_TAB);
  EXPECT_TRUE(pumpDialogUntil([&] { return FocusedWindow() == app->noticesCloseButton; }, std::chrono::seconds(3)));
  gui::PressKey(VK_TAB);
  EXPECT_TRUE(pumpDialogUntil([&] { return FocusedWindow() == app->noticesField; }, std::chrono::seconds(3)));
  EXPECT_TRUE(shown());  // no key closed it
}

TEST_F(NoticesWindowTest, ColoursOnTheScreen) {
  reportTwo();
  open();
  ASSERT_TRUE(shown());
  SetFocus(app->noticesField);  // no focus rectangle on the button
  HWND const window = app->noticesWindow;
  RECT const button = PlaceOf(app->noticesCloseButton, window);
  // PlaceOf's bottom is the height, so this point is 6 DIPs inside the button's left edge at half
  // its height.
  EXPECT_EQ(pixel(window, button.left + s(6), button.top + button.bottom / 2), detail::kTint);
  RECT const field = PlaceOf(app->noticesField, window);
  // The field's lower part holds no text.
  EXPECT_EQ(pixel(window, field.left + s(8), field.top + field.bottom - s(8)), detail::kWhite);
  EXPECT_EQ(pixel(window, field.left + field.right / 2, field.top + field.bottom - s(40)), detail::kWhite);
}

TEST_F(NoticesWindowTest, OddAndManyNotices) {
  // A title that is not UTF-8 gives an empty line; its body is still shown.
  reportNotices({MakeNotice("bad", "\xC3\x28", "正文仍在。"), MakeNotice("ok", "好", "")}, 0, 3600, false);
  open();
  ASSERT_TRUE(shown());
  // The notice with an empty body still produces a blank body line before its separating blank
  // line. An unread count of 0 does not stop both notices being marked.
  EXPECT_EQ(Text(app->noticesField), L"\r\n正文仍在。\r\n\r\n好\r\n\r\n\r\n");
  EXPECT_EQ(markings().back(), "markRead bad,ok");

  // Twenty notices with the longest title and body a feed allows: all there, and the text scrolls.
  std::vector<Notice> many;
  std::wstring expected;
  for (int i = 0; i < 20; ++i) {
    std::string const id = "n" + std::to_string(i);
    std::string body;
    while (body.size() < 1990) body += "word" + std::to_string(i) + " ";
    body.resize(2000, 'x');
    many.push_back(MakeNotice(id, std::string(100, static_cast<char>('A' + i)), body));
    expected += std::wstring(100, static_cast<wchar_t>(L'A' + i)) + L"\r\n" + std::wstring(body.begin(), body.end()) +
                L"\r\n\r\n";
  }
  // Hidden first, so the next opening shows the new cache.
  ShowWindow(app->noticesWindow, SW_HIDE);
  reportNotices(std::move(many), 20, 3600, false);
  open();
  ASSERT_TRUE(shown());
  EXPECT_EQ(Text(app->noticesField), expected);
  SCROLLINFO info{sizeof info, SIF_ALL};
  ASSERT_TRUE(GetScrollInfo(app->noticesField, SB_VERT, &info));
  // A scroll range larger than one page means the text overflows the field.
  EXPECT_GT(info.nMax - info.nMin + 1, static_cast<int>(info.nPage));
  SendMessageW(app->noticesField, WM_VSCROLL, SB_BOTTOM, 0);
  EXPECT_GT(SendMessageW(app->noticesField, EM_GETFIRSTVISIBLELINE, 0, 0), 20);
  shoot(L"twenty-notices");
}

TEST_F(NoticesWindowTest, AClassRegisteredBeforeIsNoFailure) {
  // As another companion object of this process leaves it registered.
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = App::NoticeProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kNoticesClass;
  // The App's own registration then finds the class already present, and opening must still
  // succeed.
  ASSERT_TRUE(RegisterClassExW(&windowClass));
  reportTwo();
  open();
  EXPECT_TRUE(shown());
  app.reset();
  // Unregistering succeeds, so the class is still registered after the App is gone.
  EXPECT_TRUE(UnregisterClassW(kNoticesClass, GetModuleHandleW(nullptr)));  // left to its owner
}

TEST_F(NoticesWindowTest, WithoutAManagerTheWindowOpensAndNothingIsMarked) {
  reportTwo();
  // With no release manager, opening still shows the window and resets the button, but no markRead
  // step is recorded.
  app->releaseManager.reset();
  open();
  EXPECT_TRUE(shown());
  EXPECT_TRUE(markings().empty());
  EXPECT_EQ(Text(app->noticesButton), L"查看公告");
}

}  // namespace
}  // namespace wendrake::app
