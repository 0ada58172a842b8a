// The settings window of an App in the test process: its layout at the window's DPI, scrolling,
// the switches, the status texts, its colours on the screen and the update commands.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/toolkit.h"
#include "tests/app/fakes.h"
#include "tests/app/screenshot.h"
#include "tests/support/gui.h"

namespace wendrake::app {
namespace {

namespace fakes = tests::fakes;
using Clock = std::chrono::steady_clock;
using services::release::Event;

RECT ChildRect(HWND child, HWND parent) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

bool HasVerticalBar(HWND edit) {
  SCROLLBARINFO info{};
  info.cbSize = sizeof info;
  return GetScrollBarInfo(edit, OBJID_VSCROLL, &info) && (info.rgstate[0] & STATE_SYSTEM_INVISIBLE) == 0;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    detail::AppSeams seams;
    seams.setTimer = [](UINT_PTR, UINT) {};
    seams.killTimer = [](UINT_PTR) {};
    seams.unixNow = [this] { return now; };
    app = std::make_unique<App>(GetModuleHandleW(nullptr), std::move(seams));
    ASSERT_EQ(app->Start(false), App::kRunning);
    ShowWindow(app->settingsWindow, SW_SHOWNORMAL);
    SetWindowPos(app->settingsWindow, HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE);
    pumpFor(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    app.reset();
    testing::DropMessages();
  }

  int s(int dips) const { return detail::Scale(dips, app->settingsDpi); }

  template <typename Done>
  bool pumpUntil(Done done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return testing::PumpUntil(done, patience);
  }
  void pumpFor(std::chrono::milliseconds time) { testing::PumpFor(time); }

  void resizeClient(int widthDips, int heightDips) {
    app->SizeForClient(app->settingsWindow, widthDips, heightDips, app->settingsDpi);
    pumpFor(std::chrono::milliseconds(50));
  }

  void report(Event event) {
    ASSERT_TRUE(fakes::ReportRelease(std::move(event)));
    ASSERT_TRUE(pumpUntil([&] {
      std::lock_guard lock(app->inboxMutex);
      return app->inbox.empty();
    }));
    pumpFor(std::chrono::milliseconds(20));
  }

  void holdRelease(std::string const& version) {
    Event event;
    event.kind = Event::UpdateCheck;
    event.status = Event::Available;
    event.userInitiated = true;
    services::release::Release release;
    release.version = version;
    release.notes = "修复";
    event.release = release;
    report(std::move(event));
  }

  std::wstring text(HWND control) const {
    wchar_t buffer[512]{};
    GetWindowTextW(control, buffer, 512);
    return buffer;
  }

  // The screen's colour at a point of a window's client area, once painted.
  COLORREF pixel(HWND window, int x, int y) {
    RedrawWindow(app->settingsWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pumpFor(std::chrono::milliseconds(100));
    return testing::ScreenPixel(testing::ScreenPoint(window, {x, y}));
  }

  // Answers the next message box of the companion with `button` from another thread.
  std::thread answerBox(int button, std::wstring* seen) {
    return std::thread([button, seen] {
      auto const deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        if (HWND const box = FindWindowW(L"#32770", L"言屿 · 软件更新")) {
          HWND const label = FindWindowExW(box, nullptr, L"Static", nullptr);
          for (HWND child = label; child; child = FindWindowExW(box, child, L"Static", nullptr)) {
            wchar_t buffer[1024]{};
            GetWindowTextW(child, buffer, 1024);
            if (seen && wcslen(buffer) > seen->size()) *seen = buffer;
          }
          PostMessageW(box, WM_COMMAND, button, 0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // One picture of the window as a user sees it.
  void shoot(std::wstring const& state) {
    RedrawWindow(app->settingsWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(tests::SaveScreenshot(app->settingsWindow, L"settings_window", state, app->settingsDpi)) << state.size();
  }

  int64_t now = 1'800'000'000;
  std::unique_ptr<App> app;
};

TEST_F(SettingsWindowTest, LayoutFollowsTheClientSizeAtTheWindowDpi) {
  RECT client{};
  GetClientRect(app->settingsWindow, &client);
  EXPECT_EQ(client.right, s(560));
  EXPECT_EQ(client.bottom, s(440));
  struct Row {
    HWND control;
    HWND parent;
    RECT expected;  // pixels
  };
  // 560 wide: margin 20, tabs (560 - 40 - 8) / 2 = 256 wide; the pane below the header.
  Row const rows[] = {
      {app->titleLabel, app->settingsWindow, {s(20), s(13), s(20) + s(80), s(13) + s(28)}},
      {app->subtitleLabel, app->settingsWindow, {s(106), s(22), s(106) + s(520) - s(196), s(22) + s(18)}},
      {app->learningTab, app->settingsWindow, {s(20), s(64), s(20) + (s(520) - s(8)) / 2, s(94)}},
      {app->updateTab, app->settingsWindow,
       {s(28) + (s(520) - s(8)) / 2, s(64), s(20) + s(520), s(94)}},
      {app->settingsContent, app->settingsWindow, {0, s(104), s(560), s(440)}},
  };
  for (auto const& row : rows) {
    RECT const rect = ChildRect(row.control, row.parent);
    EXPECT_TRUE(EqualRect(&rect, &row.expected))
        << GetDlgCtrlID(row.control) << ": " << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom;
  }
  if (app->settingsDpi == 96) {
    EXPECT_EQ(ChildRect(app->learningTab, app->settingsWindow).left, 20);
    EXPECT_EQ(ChildRect(app->updateTab, app->settingsWindow).left, 284);
    EXPECT_EQ(ChildRect(app->updateTab, app->settingsWindow).right - 284, 256);
  }
  // The learning page inside the pane, whose client excludes nothing while the page fits.
  RECT pane{};
  GetClientRect(app->settingsContent, &pane);
  int const contentWidth = pane.right - s(40);
  RECT const box = ChildRect(app->cloudLearningBox, app->settingsContent);
  RECT const expectedBox{s(20), s(60), s(20) + contentWidth, s(60) + s(28)};
  EXPECT_TRUE(EqualRect(&box, &expectedBox));
  RECT const status = ChildRect(app->statusField, app->settingsContent);
  RECT const expectedStatus{s(20), s(280), s(20) + contentWidth, s(280) + s(68)};
  EXPECT_TRUE(EqualRect(&status, &expectedStatus));
  EXPECT_FALSE(IsWindowVisible(app->installButton));
  shoot(L"learning");

  // The update page.
  app->Command(122);
  EXPECT_TRUE(app->updatePage);
  EXPECT_EQ(text(app->pageHeading), L"更新与公告");
  EXPECT_FALSE(IsWindowVisible(app->statusField));
  RECT const install = ChildRect(app->installButton, app->settingsContent);
  RECT const expectedInstall{s(20), s(146), s(20) + s(172), s(146) + s(36)};
  EXPECT_TRUE(EqualRect(&install, &expectedInstall));
  GetClientRect(app->settingsContent, &pane);  // no bar: the update page fits
  int const updateWidth = pane.right - s(40);
  int const half = (updateWidth - s(8)) / 2;
  RECT const notices = ChildRect(app->noticesButton, app->settingsContent);
  RECT const expectedNotices{s(20) + s(8) + half, s(94), s(20) + updateWidth, s(94) + s(36)};
  EXPECT_TRUE(EqualRect(&notices, &expectedNotices));
  shoot(L"update");

}

// The header's arithmetic: compact below 260 DIPs of height. (The window's minimum client height is
// 320 DIPs, which Wine's SetWindowPos enforces, so the real window never gets this low.)
TEST(SettingsGeometryTest, CompactBelow260Dips) {
  struct Row {
    int width, height;
    UINT dpi;
    bool compact;
    int tabTop, contentTop, margin, tabLeft1, tabWidth0;
  };
  Row const rows[] = {
      {560, 259, 96, true, 12, 58, 20, 284, 256},   {560, 260, 96, false, 64, 104, 20, 284, 256},
      {840, 388, 144, true, 18, 87, 30, 426, 384},  {840, 390, 144, false, 96, 156, 30, 426, 384},
      {40, 50, 96, true, 12, 50, 10, 24, 6},        {560, -5, 96, true, 12, 0, 20, 284, 256},
  };
  for (auto const& row : rows) {
    detail::SettingsGeometry const g = detail::ComputeSettingsGeometry(row.width, row.height, row.dpi);
    EXPECT_EQ(g.compact, row.compact) << row.width << "x" << row.height << "@" << row.dpi;
    EXPECT_EQ(g.tabTop, row.tabTop) << row.width << "x" << row.height << "@" << row.dpi;
    EXPECT_EQ(g.contentTop, row.contentTop) << row.width << "x" << row.height << "@" << row.dpi;
    EXPECT_EQ(g.margin, row.margin) << row.width << "x" << row.height << "@" << row.dpi;
    EXPECT_EQ(g.tabLeft[1], row.tabLeft1) << row.width << "x" << row.height << "@" << row.dpi;
    EXPECT_EQ(g.tabWidth[0], row.tabWidth0) << row.width << "x" << row.height << "@" << row.dpi;
  }
}

TEST_F(SettingsWindowTest, ThePaneScrollsByBarWheelAndFocus) {
  // The update page (320 DIPs) fits a 336-DIP pane: no range, and the wheel does nothing.
  app->Command(122);
  SCROLLINFO info{sizeof info, SIF_ALL};
  GetScrollInfo(app->settingsContent, SB_VERT, &info);
  EXPECT_EQ(info.nMax, s(336) - 1);
  EXPECT_EQ(info.nPage, UINT(s(336)));
  app->ScrollSettingsWheel(MAKEWPARAM(0, -240));
  EXPECT_EQ(app->settingsScroll, 0);
  app->Command(120);

  resizeClient(560, 320);  // a pane of 216 DIPs over 368 of content
  ASSERT_EQ(app->pageHeight, s(320) - s(104));
  SendMessageW(app->settingsContent, WM_VSCROLL, SB_BOTTOM, 0);
  EXPECT_EQ(app->settingsScroll, s(368) - app->pageHeight);
  int const bottom = app->settingsScroll;
  app->ScrollSettingsWheel(MAKEWPARAM(0, 60));
  EXPECT_EQ(app->settingsScroll, bottom);  // half a notch: remembered only
  app->ScrollSettingsWheel(MAKEWPARAM(0, 60));
  EXPECT_EQ(app->settingsScroll, bottom - s(60));
  EXPECT_EQ(app->wheelRemainder, 0);
  SendMessageW(app->settingsContent, WM_VSCROLL, SB_TOP, 0);
  EXPECT_EQ(app->settingsScroll, 0);
  SendMessageW(app->settingsContent, WM_VSCROLL, SB_ENDSCROLL, 0);
  EXPECT_EQ(app->settingsScroll, 0);

  // Tab onto the status field, below the visible part: its bottom edge ends 16 DIPs above the pane's.
  SetForegroundWindow(app->settingsWindow);
  SetFocus(app->statusField);
  pumpFor(std::chrono::milliseconds(50));
  RECT const status = ChildRect(app->statusField, app->settingsContent);
  EXPECT_EQ(app->pageHeight - status.bottom, s(16));
  EXPECT_GT(app->settingsScroll, 0);
  // A page switch starts at the top.
  app->Command(122);
  EXPECT_EQ(app->settingsScroll, 0);
}

TEST_F(SettingsWindowTest, SwitchesAndStatusTexts) {
  EXPECT_FALSE(app->cloudLearning);
  SetForegroundWindow(app->settingsWindow);
  // Clicked with the mouse, then the expected state polled for.
  auto const click = [&](HWND box, auto done) {
    testing::Click(testing::CentreOf(testing::RectIn(box)));
    return pumpUntil(done);
  };
  // The auto box follows cloud learning: it cannot be on while cloud learning is off.
  testing::Click(testing::CentreOf(testing::RectIn(app->autoTranslateBox)));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(app->autoTranslate);
  EXPECT_EQ(SendMessageW(app->autoTranslateBox, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_FALSE(IsWindowEnabled(app->autoTranslateBox));
  ASSERT_TRUE(click(app->cloudLearningBox, [&] { return app->cloudLearning; }));
  EXPECT_TRUE(IsWindowEnabled(app->autoTranslateBox));
  ASSERT_TRUE(click(app->autoTranslateBox, [&] { return app->autoTranslate; }));
  EXPECT_EQ(text(app->statusField), app->StateMessage());
  ASSERT_TRUE(click(app->cloudLearningBox, [&] { return !app->cloudLearning; }));
  EXPECT_FALSE(app->autoTranslate);
  EXPECT_EQ(SendMessageW(app->autoTranslateBox, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(text(app->statusField), std::wstring(kCloudLearningOff));

  // A long message gets the field's scroll bar, a short one loses it again.
  EXPECT_FALSE(HasVerticalBar(app->statusField));
  app->SetStatusText(app->statusField, std::wstring(300, L'长'));
  EXPECT_TRUE(HasVerticalBar(app->statusField));
  shoot(L"long-status");
  app->SetStatusText(app->statusField, L"短");
  EXPECT_FALSE(HasVerticalBar(app->statusField));
}

TEST_F(SettingsWindowTest, ColoursOnTheScreen) {
  // The shown tab in the accent fill, the strip in the tint, the separator above the pane.
  RECT const tab = ChildRect(app->learningTab, app->settingsWindow);
  int const middle = (tab.top + tab.bottom) / 2;
  EXPECT_EQ(pixel(app->settingsWindow, tab.left + s(8), middle), detail::kAccent);
  RECT const other = ChildRect(app->updateTab, app->settingsWindow);
  EXPECT_EQ(pixel(app->settingsWindow, other.left + s(8), middle), detail::kTint);
  EXPECT_EQ(pixel(app->settingsWindow, (tab.right + other.left) / 2, middle), detail::kTint);
  int const contentTop = ChildRect(app->settingsContent, app->settingsWindow).top;
  EXPECT_EQ(pixel(app->settingsWindow, s(4), contentTop - 1), detail::kBorder);
  EXPECT_EQ(pixel(app->settingsWindow, s(4), contentTop - 2), detail::kWhite);
  // The install button starts disabled, in the plain disabled fill.
  app->Command(122);
  EXPECT_FALSE(IsWindowEnabled(app->installButton));
  RECT const install = ChildRect(app->installButton, app->settingsContent);
  EXPECT_EQ(pixel(app->settingsContent, install.left + s(6), (install.top + install.bottom) / 2), detail::kTint);
  // Under the mouse and held down, a plain button changes its fill.
  RECT const check = ChildRect(app->checkUpdatesButton, app->settingsContent);
  POINT point{check.left + s(6), (check.top + check.bottom) / 2};
  POINT screen = point;
  ClientToScreen(app->settingsContent, &screen);
  SetForegroundWindow(app->settingsWindow);
  SetCursorPos(screen.x, screen.y);
  INPUT move{};
  move.type = INPUT_MOUSE;
  move.mi.dx = 1;
  move.mi.dwFlags = MOUSEEVENTF_MOVE;
  SendInput(1, &move, sizeof move);
  move.mi.dx = -1;
  SendInput(1, &move, sizeof move);
  ASSERT_TRUE(pumpUntil([&] { return app->hotButton == app->checkUpdatesButton; }));
  EXPECT_EQ(pixel(app->settingsContent, point.x, point.y), detail::kAccent);
  shoot(L"hover");
  INPUT down{};
  down.type = INPUT_MOUSE;
  down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  SendInput(1, &down, sizeof down);
  ASSERT_TRUE(pumpUntil([&] { return SendMessageW(app->checkUpdatesButton, BM_GETSTATE, 0, 0) & BST_PUSHED; }));
  EXPECT_EQ(pixel(app->settingsContent, point.x, point.y), detail::kPlainPressed);
  shoot(L"pressed");
  // Released away from the button, so that nothing is run.
  SetCursorPos(screen.x, screen.y + s(200));
  INPUT up{};
  up.type = INPUT_MOUSE;
  up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(1, &up, sizeof up);
  pumpFor(std::chrono::milliseconds(50));
}

TEST_F(SettingsWindowTest, UpdateCommandsReachTheManager) {
  ASSERT_NE(app->releaseManager, nullptr);
  app->Command(107);
  EXPECT_EQ(text(app->updateStatusField), L"正在安全检查新版本…");
  EXPECT_EQ(fakes::Steps().back(), "checkUpdates");

  holdRelease("0.2.0");
  EXPECT_TRUE(IsWindowEnabled(app->installButton));
  std::wstring seen;
  std::thread cancel = answerBox(IDCANCEL, &seen);
  app->Command(109);
  cancel.join();
  EXPECT_NE(seen.find(L"新版本 0.2.0"), std::wstring::npos);
  EXPECT_NE(seen.find(L"修复"), std::wstring::npos);
  EXPECT_FALSE(app->installing);
  EXPECT_TRUE(IsWindowEnabled(app->installButton));
  EXPECT_NE(fakes::Steps().back(), "install 0.2.0");

  // A quit while the box is open: OK does nothing.
  std::thread late([this] {
    while (!FindWindowW(L"#32770", L"言屿 · 软件更新")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app->exiting.store(true);
  });
  std::thread confirmLate = answerBox(IDOK, nullptr);
  app->Command(109);
  late.join();
  confirmLate.join();
  EXPECT_FALSE(app->installing);
  app->exiting.store(false);

  std::thread confirm = answerBox(IDOK, nullptr);
  app->Command(109);
  confirm.join();
  EXPECT_TRUE(app->installing);
  EXPECT_FALSE(IsWindowEnabled(app->installButton));
  EXPECT_EQ(text(app->updateStatusField), L"正在下载并校验更新包…");
  EXPECT_EQ(fakes::Steps().back(), "install 0.2.0");
  app->Command(109);  // an install runs: no second box
  EXPECT_EQ(fakes::Steps().back(), "install 0.2.0");

  // Notices that expired a second ago are asked for again.
  app->notices.push_back({});
  app->noticesValidUntil = now - 1;
  app->Command(108);
  EXPECT_TRUE(app->notices.empty());
  EXPECT_TRUE(app->noticesRequested);
  EXPECT_EQ(text(app->updateStatusField), L"正在检查有效公告…");
  EXPECT_EQ(fakes::Steps().back(), "checkNotices");

  // Without a manager 107 and 109 do nothing.
  app->releaseManager.reset();
  app->installing = false;
  app->SetStatusText(app->updateStatusField, L"x");
  size_t const steps = fakes::Steps().size();
  app->Command(107);
  app->Command(109);
  EXPECT_EQ(text(app->updateStatusField), L"x");
  EXPECT_EQ(fakes::Steps().size(), steps);
}

}  // namespace
}  // namespace wendrake::app
