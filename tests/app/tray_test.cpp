// The tray icon, its callback and menu, and the balloon rules, with an App in the test process.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/app.h"
#include "tests/app/fakes.h"
#include "tests/support/gui.h"

namespace wendrake::app {
namespace {

namespace fakes = tests::fakes;
using Clock = std::chrono::steady_clock;

TEST(BalloonQueueTest, SameTitleReplacesAndAThirdTitleDropsTheOldest) {
  struct Row {
    char const* name;
    std::vector<std::pair<std::wstring, std::wstring>> queued;
    std::vector<std::pair<std::wstring, std::wstring>> expected;
  };
  Row const rows[] = {
      {"one", {{L"版本", L"a"}}, {{L"版本", L"a"}}},
      {"same title", {{L"版本", L"a"}, {L"版本", L"b"}}, {{L"版本", L"b"}}},
      {"two titles", {{L"版本", L"a"}, {L"公告", L"n"}}, {{L"版本", L"a"}, {L"公告", L"n"}}},
      {"third title", {{L"版本", L"a"}, {L"公告", L"n"}, {L"其他", L"x"}}, {{L"公告", L"n"}, {L"其他", L"x"}}},
      {"replace the older of two", {{L"版本", L"a"}, {L"公告", L"n"}, {L"版本", L"c"}},
       {{L"版本", L"c"}, {L"公告", L"n"}}},
  };
  for (auto const& row : rows) {
    std::deque<App::Balloon> queue;
    for (auto const& [title, text] : row.queued) detail::QueueBalloon(queue, title, text);
    ASSERT_EQ(queue.size(), row.expected.size()) << row.name;
    for (size_t i = 0; i < queue.size(); ++i) {
      EXPECT_EQ(queue[i].title, row.expected[i].first) << row.name;
      EXPECT_EQ(queue[i].text, row.expected[i].second) << row.name;
    }
  }
}

TEST(BalloonMomentTest, IdleForAMinuteAndTheShellAccepting) {
  struct Row {
    char const* name;
    bool inputKnown;
    DWORD now, last;
    bool stateKnown;
    int state;
    bool show;
  };
  Row const rows[] = {
      {"59,999 ms idle", true, 100'000, 40'001, true, QUNS_ACCEPTS_NOTIFICATIONS, false},
      {"60,000 ms idle", true, 100'000, 40'000, true, QUNS_ACCEPTS_NOTIFICATIONS, true},
      {"tick count wrapped", true, 30'000, 0xFFFFFFFFu - 30'000, true, QUNS_ACCEPTS_NOTIFICATIONS, true},
      {"wrapped, too soon", true, 10'000, 0xFFFFFFFFu - 10'000, true, QUNS_ACCEPTS_NOTIFICATIONS, false},
      {"input unknown", false, 100'000, 0, true, QUNS_ACCEPTS_NOTIFICATIONS, false},
      {"state unknown", true, 100'000, 0, false, QUNS_ACCEPTS_NOTIFICATIONS, false},
      {"not present", true, 100'000, 0, true, QUNS_NOT_PRESENT, false},
      {"busy", true, 100'000, 0, true, QUNS_BUSY, false},
      {"full screen", true, 100'000, 0, true, QUNS_RUNNING_D3D_FULL_SCREEN, false},
      {"presentation", true, 100'000, 0, true, QUNS_PRESENTATION_MODE, false},
      {"quiet time", true, 100'000, 0, true, QUNS_QUIET_TIME, false},
      {"app", true, 100'000, 0, true, QUNS_APP, false},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(detail::BalloonMoment(row.inputKnown, row.now, row.last, row.stateKnown, row.state), row.show)
        << row.name;
  }
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    detail::AppSeams seams;
    seams.setTimer = [this](UINT_PTR id, UINT ms) { timers[id] = ms; };
    seams.killTimer = [this](UINT_PTR id) { timers.erase(id); };
    app = std::make_unique<App>(GetModuleHandleW(nullptr), std::move(seams));
    ASSERT_EQ(app->Start(false), App::kRunning);
  }
  void TearDown() override {
    app.reset();
    testing::DropMessages();
  }
  template <typename Done>
  bool pumpUntil(Done done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return testing::PumpUntil(done, patience);
  }
  bool settingsShown() const { return IsWindowVisible(app->settingsWindow) != FALSE; }

  // What the test saw of a popup menu as shown: the state of one item and where it opened.
  struct MenuSeen {
    UINT id = 0;
    UINT state = ~0u;
    RECT rect{};
  };
  // The popup menu on the screen: a "#32768" window that is found may also be a hidden one.
  static HWND ShownMenu() {
    HWND const popup = FindWindowW(L"#32768", nullptr);
    return popup && IsWindowVisible(popup) ? popup : nullptr;
  }
  // Chooses the tray menu's item `downs` places from the top by keys, after a right click on the icon.
  void chooseInTray(int downs) const {
    std::vector<WORD> keys(static_cast<size_t>(downs), VK_DOWN);
    keys.push_back(VK_RETURN);
    std::thread pressing = pressInMenu(std::move(keys));
    SendMessageW(app->settingsWindow, kTrayMessage, 1, WM_RBUTTONUP);
    pressing.join();
  }
  // A report of the release manager that the user asked for.
  static services::release::Event AskedFor(int32_t kind, int32_t status, wchar_t const* message) {
    services::release::Event event;
    event.kind = kind;
    event.status = status;
    event.userInitiated = true;
    event.message = message;
    return event;
  }
  // Presses keys in the next popup menu from another thread; with `seen`, first records the menu. A
  // menu that did not come, or is still open afterwards, is ended through its owner (WM_CANCELMODE),
  // so that a lost key fails the test instead of hanging it.
  std::thread pressInMenu(std::vector<WORD> keys, MenuSeen* seen = nullptr) const {
    HWND const owner = app->settingsWindow;
    return std::thread([keys, seen, owner] {
      auto deadline = Clock::now() + std::chrono::seconds(10);
      HWND popup = nullptr;
      while (!(popup = ShownMenu()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!popup) {
        ADD_FAILURE() << "no menu came";
        PostMessageW(owner, WM_CANCELMODE, 0, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (seen) {
        auto const menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
        seen->state = GetMenuState(menu, seen->id, MF_BYCOMMAND);
        GetWindowRect(popup, &seen->rect);
      }
      for (WORD key : keys) {
        testing::PressKey(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      deadline = Clock::now() + std::chrono::seconds(5);
      while (ShownMenu() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ShownMenu()) {
        ADD_FAILURE() << "the menu stayed open";
        PostMessageW(owner, WM_CANCELMODE, 0, 0);
      }
    });
  }

  std::map<UINT_PTR, UINT> timers;
  std::unique_ptr<App> app;
};

TEST_F(TrayTest, AddingRetriesFourTimesOrTheIconIsThere) {
  if (app->trayPresent) {
    // The shell holds it: a modification that changes nothing succeeds for the same identity.
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = app->settingsWindow;
    probe.uID = 1;
    if (app->hasTrayGuid) {
      probe.uFlags = NIF_GUID;
      probe.guidItem = app->trayGuid;
    }
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));
    app->RemoveTray();
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
    SendMessageW(app->settingsWindow, app->taskbarCreatedMessage, 0, 0);
    EXPECT_TRUE(app->trayPresent);
    EXPECT_EQ(app->trayAttempts, 1);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));
    return;
  }
  // No notification area: timer 3 retries once a second, four times.
  EXPECT_EQ(app->trayAttempts, 1);
  for (int attempt = 2; attempt <= 5; ++attempt) {
    ASSERT_EQ(timers.count(kTrayTimer), 1u) << attempt;
    EXPECT_EQ(timers[kTrayTimer], 1000u);
    SendMessageW(app->settingsWindow, WM_TIMER, kTrayTimer, 0);
    EXPECT_EQ(app->trayAttempts, attempt);
  }
  EXPECT_EQ(timers.count(kTrayTimer), 0u);
  // A shell restart gives a fresh budget.
  SendMessageW(app->settingsWindow, app->taskbarCreatedMessage, 0, 0);
  EXPECT_EQ(app->trayAttempts, 1);
  EXPECT_EQ(timers.count(kTrayTimer), 1u);
}

// An icon added by its GUID is known to the shell by the GUID alone ("uID is ignored"), so the id
// that a callback carries for it may be anything; without the GUID only the icon's id 1 counts.
TEST_F(TrayTest, CallbacksOfBothFormsOpenTheSettings) {
  struct Row {
    char const* name;
    bool guid;
    bool version4;
    WPARAM wParam;
    LPARAM lParam;
    bool shows;
  };
  Row const rows[] = {
      {"old click, other id", false, false, 2, WM_LBUTTONUP, false},
      {"old click", false, false, 1, WM_LBUTTONUP, true},
      {"old double click", false, false, 1, WM_LBUTTONDBLCLK, true},
      {"old select", false, false, 1, NIN_SELECT, true},
      {"old mouse move", false, false, 1, WM_MOUSEMOVE, false},
      {"new select, other id", false, true, 0, MAKELPARAM(NIN_SELECT, 2), false},
      {"new select", false, true, 0, MAKELPARAM(NIN_SELECT, 1), true},
      {"new key select", false, true, 0, MAKELPARAM(NIN_KEYSELECT, 1), true},
      {"new button up alone", false, true, 0, MAKELPARAM(WM_LBUTTONUP, 1), false},
      {"balloon click, old form", false, false, 1, NIN_BALLOONUSERCLICK, true},
      {"balloon click, new form", false, true, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1), true},
      {"GUID, old click, other id", true, false, 2, WM_LBUTTONUP, true},
      {"GUID, old click, id 0", true, false, 0, WM_LBUTTONUP, true},
      {"GUID, old mouse move, other id", true, false, 2, WM_MOUSEMOVE, false},
      {"GUID, new select, other id", true, true, 0, MAKELPARAM(NIN_SELECT, 2), true},
      {"GUID, new key select, id 0", true, true, 0, MAKELPARAM(NIN_KEYSELECT, 0), true},
      {"GUID, new button up alone, other id", true, true, 0, MAKELPARAM(WM_LBUTTONUP, 7), false},
  };
  bool const hadGuid = app->hasTrayGuid;
  for (auto const& row : rows) {
    ShowWindow(app->settingsWindow, SW_HIDE);
    app->hasTrayGuid = row.guid;
    app->trayVersion4 = row.version4;
    SendMessageW(app->settingsWindow, kTrayMessage, row.wParam, row.lParam);
    EXPECT_EQ(settingsShown(), row.shows) << row.name;
  }
  app->hasTrayGuid = hadGuid;  // the icon is removed by the identity it was added with
}

TEST_F(TrayTest, TheMenuIsDrivenByKeys) {
  app->trayVersion4 = false;
  SetForegroundWindow(app->settingsWindow);
  // Second item: check for updates.
  chooseInTray(2);
  ASSERT_FALSE(fakes::Steps().empty());
  EXPECT_EQ(fakes::Steps().back(), "checkUpdates");
  // Escape runs nothing.
  size_t const steps = fakes::Steps().size();
  ShowWindow(app->settingsWindow, SW_HIDE);
  std::thread keys = pressInMenu({VK_ESCAPE});
  SendMessageW(app->settingsWindow, kTrayMessage, 1, WM_RBUTTONUP);
  keys.join();
  EXPECT_EQ(fakes::Steps().size(), steps);
  EXPECT_FALSE(settingsShown());
  // First item: the settings window.
  keys = pressInMenu({VK_DOWN, VK_RETURN});
  SendMessageW(app->settingsWindow, kTrayMessage, 1, WM_CONTEXTMENU);
  keys.join();
  EXPECT_TRUE(settingsShown());
  // An icon added by its GUID: the menu comes whatever id the shell reports.
  bool const hadGuid = std::exchange(app->hasTrayGuid, true);
  app->trayVersion4 = true;
  ShowWindow(app->settingsWindow, SW_HIDE);
  keys = pressInMenu({VK_DOWN, VK_RETURN});
  SendMessageW(app->settingsWindow, kTrayMessage, 0, MAKELPARAM(WM_CONTEXTMENU, 3));
  keys.join();
  EXPECT_TRUE(settingsShown());
  app->hasTrayGuid = hadGuid;
}

// 检查更新 chosen in the tray while the settings window is hidden: the answer shows on the update page.
TEST_F(TrayTest, TheUpdateCheckItemAnswersOnTheUpdatePage) {
  using services::release::Event;
  struct Row {
    char const* name;
    int32_t status;
    wchar_t const* message;
  };
  Row const rows[] = {
      {"available", Event::Available, L"言屿有新版本，可以查看更新内容后安装。"},
      {"latest", Event::Done, L"当前已是最新版本。"},
      {"failed", Event::Failed, L"暂时无法安全检查更新，请检查网络或系统时间后重试。"},
  };
  app->trayVersion4 = false;
  for (auto const& row : rows) {
    ShowWindow(app->settingsWindow, SW_HIDE);
    app->Command(120);
    chooseInTray(2);
    ASSERT_EQ(fakes::Steps().back(), "checkUpdates") << row.name;
    EXPECT_FALSE(settingsShown()) << row.name;  // nothing to see before the answer

    Event event = AskedFor(Event::UpdateCheck, row.status, row.message);
    if (row.status == Event::Available) {
      services::release::Release release;
      release.version = "0.1.4";
      event.release = release;
    }
    ASSERT_TRUE(fakes::ReportRelease(std::move(event))) << row.name;
    ASSERT_TRUE(pumpUntil([&] { return settingsShown(); })) << row.name;
    EXPECT_TRUE(app->updatePage) << row.name;
    wchar_t text[128]{};
    GetWindowTextW(app->updateStatusField, text, 128);
    EXPECT_STREQ(text, row.message) << row.name;
  }

  // The answer to a check asked for elsewhere (the update page's button) shows nothing.
  ShowWindow(app->settingsWindow, SW_HIDE);
  ASSERT_TRUE(fakes::ReportRelease(AskedFor(Event::UpdateCheck, Event::Done, L"当前已是最新版本。")));
  testing::PumpFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(settingsShown());

  // Without a manager nothing answers the check: the update page shows at once.
  app->releaseManager.reset();
  app->Command(120);
  chooseInTray(2);
  EXPECT_TRUE(settingsShown());
  EXPECT_TRUE(app->updatePage);
}

// 查看公告 chosen in the tray while the settings window is hidden and nothing is cached: the answer
// shows either way, as the notices window or as the update page with the manager's text.
TEST_F(TrayTest, TheNoticesItemAnswersWithAWindow) {
  using services::release::Event;
  struct Row {
    char const* name;
    int32_t status;
    size_t notices;
    wchar_t const* message;
    bool noticesShown;  // else the settings window on its update page
  };
  Row const rows[] = {
      {"notices", Event::Done, 2, L"言屿服务公告", true},
      {"none", Event::Done, 0, L"暂无适用于当前版本的公告。", false},
      {"failed", Event::Failed, 0, L"暂时无法获取公告，请稍后重试。", false},
  };
  app->trayVersion4 = false;
  for (auto const& row : rows) {
    ShowWindow(app->settingsWindow, SW_HIDE);
    if (app->noticesWindow) ShowWindow(app->noticesWindow, SW_HIDE);
    app->Command(120);
    app->notices.clear();
    app->noticesValidUntil = 0;
    chooseInTray(3);
    ASSERT_EQ(fakes::Steps().back(), "checkNotices") << row.name;
    EXPECT_FALSE(settingsShown()) << row.name;  // nothing to see before the answer

    Event event = AskedFor(Event::NoticeCheck, row.status, row.message);
    for (size_t i = 0; i < row.notices; ++i) {
      services::release::Notice notice;
      notice.id = "n" + std::to_string(i);
      notice.title = "t";
      notice.body = "b";
      event.notices.push_back(notice);
    }
    event.validUntil = row.status == Event::Done ? UnixNow() + 3600 : 0;
    ASSERT_TRUE(fakes::ReportRelease(std::move(event))) << row.name;
    ASSERT_TRUE(pumpUntil([&] {
      return (app->noticesWindow && IsWindowVisible(app->noticesWindow)) || settingsShown();
    })) << row.name;
    testing::PumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(app->noticesRequested) << row.name;
    if (row.noticesShown) {
      EXPECT_TRUE(IsWindowVisible(app->noticesWindow)) << row.name;
      EXPECT_FALSE(settingsShown()) << row.name;
      EXPECT_EQ(fakes::Steps().back(), "markRead n0,n1") << row.name;
    } else {
      EXPECT_TRUE(settingsShown()) << row.name;
      EXPECT_TRUE(app->updatePage) << row.name;
      EXPECT_TRUE(IsWindowVisible(app->updateStatusField)) << row.name;
      wchar_t text[128]{};
      GetWindowTextW(app->updateStatusField, text, 128);
      EXPECT_STREQ(text, row.message) << row.name;
      EXPECT_FALSE(app->noticesWindow && IsWindowVisible(app->noticesWindow)) << row.name;
    }
  }

  // Without a manager nothing answers the check: the update page says so at once.
  app->releaseManager.reset();
  ShowWindow(app->settingsWindow, SW_HIDE);
  app->Command(120);
  chooseInTray(3);
  EXPECT_TRUE(settingsShown());
  EXPECT_TRUE(app->updatePage);
  wchar_t text[128]{};
  GetWindowTextW(app->updateStatusField, text, 128);
  EXPECT_STREQ(text, kUpdatesNotStarted);
}

// "恢复翻译卡片" (302) is greyed while cloud learning is off and checked while the card is not dismissed.
// Wine has no Shell_NotifyIconGetRect, so the menu opens at the cursor.
TEST_F(TrayTest, TheRestoreItemFollowsCloudLearningAndTheCard) {
  struct Row {
    char const* name;
    bool cloudLearning, cardDismissed;
    bool greyed, checked;
  };
  Row const rows[] = {
      {"cloud learning off", false, false, true, false},
      {"card shown", true, false, false, true},
      {"card dismissed", true, true, false, false},
  };
  app->trayVersion4 = false;
  for (auto const& row : rows) {
    app->cloudLearning = row.cloudLearning;
    app->cardDismissed = row.cardDismissed;
    size_t const steps = fakes::Steps().size();
    MenuSeen seen;
    seen.id = 302;
    SetForegroundWindow(app->settingsWindow);
    SetCursorPos(400, 300);
    std::thread keys = pressInMenu({VK_ESCAPE}, &seen);
    SendMessageW(app->settingsWindow, kTrayMessage, 1, WM_RBUTTONUP);
    keys.join();
    ASSERT_NE(seen.state, ~0u) << row.name;
    EXPECT_EQ((seen.state & MF_GRAYED) != 0, row.greyed) << row.name;
    EXPECT_EQ((seen.state & MF_CHECKED) != 0, row.checked) << row.name;
    EXPECT_EQ(seen.rect.left, 400) << row.name;
    EXPECT_EQ(seen.rect.top, 300) << row.name;
    EXPECT_EQ(fakes::Steps().size(), steps) << row.name;
  }
}

TEST_F(TrayTest, BalloonsWaitWhileThereIsNoIcon) {
  app->trayPresent = false;
  app->ReleaseBalloon(L"言屿有新版本", L"a");
  app->ReleaseBalloon(L"言屿有新版本", L"b");
  ASSERT_EQ(app->balloons.size(), 1u);
  EXPECT_EQ(app->balloons.front().text, L"b");
  SendMessageW(app->settingsWindow, WM_TIMER, kReleaseTimer, 0);
  EXPECT_EQ(app->balloons.size(), 1u);
  app->exiting.store(true);
  app->ReleaseBalloon(L"言屿有新公告", L"n");
  EXPECT_EQ(app->balloons.size(), 1u);
  app->exiting.store(false);
}

}  // namespace
}  // namespace wendrake::app
