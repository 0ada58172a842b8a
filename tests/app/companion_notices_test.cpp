// Wendrake.exe with its real release manager and a signed feed on the loopback download host: 查看公告
// clicked on the update page asks for the notices, their arrival opens the notices window (laid out
// and painted at the run's DPI), and the notices shown are recorded as seen in the user's release state.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/toolkit.h"
#include "build_config.h"
#include "services/release/manager_impl.h"
#include "tests/app/screenshot.h"
#include "tests/support/companion_run.h"
#include "tests/support/download_fixture.h"
#include "tests/support/gui.h"
#include "tests/support/release_signer.h"

namespace wendrake::app {
namespace {

using Clock = std::chrono::steady_clock;
namespace gui = wendrake::testing;
namespace download = wendrake::testing::download;
namespace signer = wendrake::testing::release;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Another process's control text, through WM_GETTEXT, which the system copies across.
std::wstring Text(HWND control) {
  std::vector<wchar_t> buffer(65536);
  auto const length = SendMessageW(control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  return std::wstring(buffer.data(), static_cast<size_t>(length));
}

TEST(CompanionNoticesTest, AskedForNoticesOpenInTheWindowAndAreRecordedAsSeen) {
  // No release state from an earlier run in this prefix: nothing cached, nothing seen.
  std::wstring const state = services::release::Seams::defaults().localAppData() +
                             L"\\Wendrake\\Windows\\Releases\\v1\\" + services::release::kStateFileName;
  ASSERT_TRUE(DeleteFileW(state.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
              GetLastError() == ERROR_PATH_NOT_FOUND);
  int64_t const now = Now();
  nlohmann::json feed = signer::Feed(now);
  feed["notices"] = {
      {{"id", "real-1"}, {"title", "维护通知"}, {"body", "服务将于周六维护。"}, {"minBuild", 1}, {"maxBuild", 100}},
      {{"id", "old-build"}, {"title", "旧版本"}, {"body", "不适用。"}, {"minBuild", 5}, {"maxBuild", 9}},
      {{"id", "real-2"}, {"title", "New"}, {"body", "Line one."}, {"minBuild", 10}, {"maxBuild", 10}},
  };
  download::Publish("notices.json", signer::Envelope(feed.dump()));
  size_t const mark = download::RequestMark();

  gui::CompanionRun run(L"--settings");
  HWND const settings = run.window();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(gui::PumpUntil([&] { return IsWindowVisible(settings) && GetForegroundWindow() == settings; }));
  HWND const updateTab = run.control(L"BUTTON", 122);
  HWND const noticesButton = run.control(L"BUTTON", 108);
  ASSERT_NE(updateTab, nullptr);
  ASSERT_NE(noticesButton, nullptr);
  gui::Click(gui::CentreOf(gui::RectIn(updateTab)));
  ASSERT_TRUE(gui::PumpUntil([&] { return IsWindowVisible(noticesButton) != FALSE; }));
  gui::Click(gui::CentreOf(gui::RectIn(noticesButton)));

  HWND window = nullptr;
  ASSERT_TRUE(gui::PumpUntil(
      [&] {
        window = FindWindowW(L"WendrakeNoticesV1", L"言屿 · 公告");
        return window && IsWindowVisible(window);
      },
      std::chrono::seconds(30)))
      << "the notices window did not open";
  EXPECT_EQ(GetWindow(window, GW_OWNER), settings);
  // The window is shown before it is brought to the front, so the test may see it first in between.
  EXPECT_TRUE(gui::PumpUntil([&] { return GetForegroundWindow() == window; })) << "the notices window is not in front";
  HWND const field = FindWindowExW(window, nullptr, L"Edit", nullptr);
  HWND const close = FindWindowExW(window, nullptr, L"Button", nullptr);
  ASSERT_NE(field, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(Text(field), L"维护通知\r\n服务将于周六维护。\r\n\r\nNew\r\nLine one.\r\n\r\n");
  EXPECT_EQ(Text(close), L"关闭");
  EXPECT_EQ(Text(noticesButton), L"查看公告");

  // Its layout and colours at the run's DPI (another process's DPI reads 96 here: the run's is used).
  UINT const dpi = gui::TestDpi();
  auto const s = [dpi](int dips) { return MulDiv(dips, static_cast<int>(dpi), 96); };
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, s(600));
  EXPECT_EQ(client.bottom, s(420));
  RECT const fieldRect = gui::RectIn(field, window);
  RECT const expectedField{s(16), s(16), s(16) + s(568), s(16) + s(340)};
  EXPECT_TRUE(EqualRect(&fieldRect, &expectedField));
  RECT const closeRect = gui::RectIn(close, window);
  RECT const expectedClose{s(600) - s(106), s(420) - s(48), s(600) - s(16), s(420) - s(16)};
  EXPECT_TRUE(EqualRect(&closeRect, &expectedClose));
  gui::MoveMouse({0, 0});
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  gui::PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(gui::ScreenPixel(gui::ScreenPoint(window, {closeRect.left + s(6), (closeRect.top + closeRect.bottom) / 2})),
            detail::kTint);
  EXPECT_EQ(gui::ScreenPixel(gui::ScreenPoint(window, {fieldRect.left + s(8), fieldRect.bottom - s(8)})),
            detail::kWhite);
  EXPECT_TRUE(tests::SaveScreenshot(window, L"companion_notices", L"open", dpi));

  bool fetched = false;
  for (auto const& request : download::RequestsSince(mark)) {
    fetched = fetched || request.value("path", "") == "/windows/notices.json";
  }
  EXPECT_TRUE(fetched);

  // The manager records the ids on its own thread, in the user's release state. The file is read only
  // once the companion has ended: a reader holding it open would make the manager's replacing save
  // fail. The idle worker takes the job as it is queued, long before a quit arrives, and a quit lets
  // a running job end.
  EXPECT_EQ(run.quit(), 0u);
  ASSERT_TRUE(run.ended(20000));
  services::release::Manager::Impl reader(kBuildNumber, kVersion, [](services::release::Event) {},
                                          services::release::Seams::defaults());
  reader.init();
  std::vector<std::string> seen;
  for (auto const& id : reader.state.at("seen")) seen.push_back(id.get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"real-1", "real-2"}));
}

}  // namespace
}  // namespace wendrake::app
