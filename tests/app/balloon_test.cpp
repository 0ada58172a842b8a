// One real balloon: an App in the test process, run in the desktop prefix (whose virtual desktop has a
// notification area) with its real timers, is told of a new version by a background check and
// balloons it through Wine's shell once the user has been idle for a minute. The picture goes to
// screens/balloon/new-version-<dpi>.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/app.h"
#include "tests/app/fakes.h"
#include "tests/app/screenshot.h"
#include "tests/support/gui.h"

namespace wendrake::app {
namespace {

namespace fakes = tests::fakes;
namespace harness = wendrake::testing;
using services::release::Event;

constexpr wchar_t kText[] = L"从托盘打开设置，查看更新内容并安装。";

DWORD IdleMs() {
  LASTINPUTINFO input{};
  input.cbSize = sizeof input;
  GetLastInputInfo(&input);
  return GetTickCount() - input.dwTime;
}

// The shell's balloon: a visible tooltip window of another process that shows our text.
HWND ShownBalloon() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        wchar_t name[64]{};
        GetClassNameW(window, name, 64);
        if (lstrcmpiW(name, L"tooltips_class32") != 0 || !IsWindowVisible(window)) return TRUE;
        wchar_t text[512]{};
        SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, nullptr);
        if (std::wstring(text) != kText) return TRUE;
        reinterpret_cast<Search*>(parameter)->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(BalloonTest, ANewVersionFoundInTheBackgroundIsBalloonedAfterAMinuteIdle) {
  fakes::Reset();
  auto app = std::make_unique<App>(GetModuleHandleW(nullptr));
  ASSERT_EQ(app->Start(false), App::kRunning);
  ASSERT_TRUE(harness::PumpUntil([&] { return app->trayPresent; })) << "the desktop's shell took no icon";
  EXPECT_EQ(app->settingsDpi, harness::TestDpi());

  // The user has just moved the mouse.
  harness::MoveMouse({300, 300});
  harness::MoveMouse({301, 300});
  ASSERT_TRUE(harness::PumpUntil([] { return IdleMs() < 1000; }));

  Event event;
  event.kind = Event::UpdateCheck;
  event.status = Event::Available;
  event.userInitiated = false;
  services::release::Release release;
  release.version = "0.2.0";
  event.release = release;
  ASSERT_TRUE(fakes::ReportRelease(std::move(event)));
  ASSERT_TRUE(harness::PumpUntil([&] { return app->balloonedVersion == "0.2.0"; }));
  ASSERT_EQ(app->balloons.size(), 1u);  // held: the user is busy

  // The release tick (timer 5, every second) hands it to the shell once a minute has passed.
  DWORD idleWhenGiven = 0;
  ASSERT_TRUE(harness::PumpUntil(
      [&] {
        if (!app->balloons.empty()) return false;
        idleWhenGiven = IdleMs();
        return true;
      },
      std::chrono::seconds(75)));
  EXPECT_GE(idleWhenGiven, 60000u);
  EXPECT_LT(idleWhenGiven, 64000u);  // the next release tick, with room for a loaded machine
  HWND balloon = nullptr;
  ASSERT_TRUE(harness::PumpUntil([&] { return (balloon = ShownBalloon()) != nullptr; }, std::chrono::seconds(5)));
  harness::PumpFor(std::chrono::milliseconds(300));  // the balloon fades in
  EXPECT_TRUE(tests::SaveScreenshot(balloon, L"balloon", L"new-version", harness::TestDpi()));

  // The same version found again later is not ballooned twice.
  Event again;
  again.kind = Event::UpdateCheck;
  again.status = Event::Available;
  again.release = release;
  ASSERT_TRUE(fakes::ReportRelease(std::move(again)));
  harness::PumpFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(app->balloons.empty());
  app.reset();
  harness::DropMessages();
}

}  // namespace
}  // namespace wendrake::app
