// Wendrake.exe with its real release manager and a signed feed on the loopback download host: 查看公告
// clicked on the update page asks for the notices, their arrival opens the notices window, and the
// notices shown are recorded as seen in the user's release state.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_config.h"
#include "services/release/manager_impl.h"
#include "tests/app/companion_process.h"
#include "tests/support/download_fixture.h"
#include "tests/support/release_signer.h"

namespace wendrake::app {
namespace {

using Clock = std::chrono::steady_clock;
namespace companion = tests::companion;
namespace download = wendrake::testing::download;
namespace signer = wendrake::testing::release;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename Found>
auto WaitFor(Found found, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  auto const deadline = Clock::now() + patience;
  for (;;) {
    if (auto const result = found()) return result;
    if (Clock::now() > deadline) return decltype(found()){};
    Sleep(20);
  }
}

// Another process's control text, through WM_GETTEXT, which the system copies across.
std::wstring Text(HWND control) {
  std::vector<wchar_t> buffer(65536);
  auto const length = SendMessageW(control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  return std::wstring(buffer.data(), static_cast<size_t>(length));
}

void Click(HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
  INPUT input[3]{};
  input[0].type = input[1].type = input[2].type = INPUT_MOUSE;
  input[0].mi.dwFlags = MOUSEEVENTF_MOVE;
  input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, input, sizeof input[0]);
}

TEST(CompanionNoticesTest, AskedForNoticesOpenInTheWindowAndAreRecordedAsSeen) {
  int64_t const now = Now();
  nlohmann::json feed = signer::Feed(now);
  feed["notices"] = {
      {{"id", "real-1"}, {"title", "维护通知"}, {"body", "服务将于周六维护。"}, {"minBuild", 1}, {"maxBuild", 100}},
      {{"id", "old-build"}, {"title", "旧版本"}, {"body", "不适用。"}, {"minBuild", 5}, {"maxBuild", 9}},
      {{"id", "real-2"}, {"title", "New"}, {"body", "Line one."}, {"minBuild", 10}, {"maxBuild", 10}},
  };
  download::Publish("notices.json", signer::Envelope(feed.dump()));
  size_t const mark = download::RequestMark();

  companion::Running running(L"");
  HWND const settings = companion::WaitForWindow();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(settings) && GetForegroundWindow() == settings; }));
  HWND const updateTab = GetDlgItem(settings, 122);
  HWND const pane = FindWindowExW(settings, nullptr, L"WendrakeSettingsContentV1", nullptr);
  ASSERT_NE(updateTab, nullptr);
  ASSERT_NE(pane, nullptr);
  HWND const noticesButton = GetDlgItem(pane, 108);
  ASSERT_NE(noticesButton, nullptr);
  Click(updateTab);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(noticesButton) != FALSE; }));
  Click(noticesButton);

  HWND const window = WaitFor([] {
    HWND const found = FindWindowW(L"WendrakeNoticesV1", L"言屿 · 公告");
    return found && IsWindowVisible(found) ? found : nullptr;
  });
  ASSERT_NE(window, nullptr) << "the notices window did not open";
  EXPECT_EQ(GetWindow(window, GW_OWNER), settings);
  HWND const field = FindWindowExW(window, nullptr, L"Edit", nullptr);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(Text(field), L"维护通知\r\n服务将于周六维护。\r\n\r\nNew\r\nLine one.\r\n\r\n");
  EXPECT_EQ(Text(noticesButton), L"查看公告");
  bool fetched = false;
  for (auto const& request : download::RequestsSince(mark)) {
    fetched = fetched || request.value("path", "") == "/windows/notices.json";
  }
  EXPECT_TRUE(fetched);

  // The manager records the ids on its own thread, in the user's release state. The file is read only
  // once the companion has ended: a reader holding it open would make the manager's replacing save
  // fail. The idle worker takes the job as it is queued, long before a quit arrives, and a quit lets
  // a running job end.
  EXPECT_EQ(wendrake::testing::RunProgram(companion::Program(), L"--quit").exitCode, 0u);
  ASSERT_TRUE(running.ended(20000));
  services::release::Manager::Impl reader(kBuildNumber, kVersion, [](services::release::Event) {},
                                          services::release::Seams::defaults());
  reader.init();
  std::vector<std::string> seen;
  for (auto const& id : reader.state.at("seen")) seen.push_back(id.get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"real-1", "real-2"}));
}

}  // namespace
}  // namespace wendrake::app
