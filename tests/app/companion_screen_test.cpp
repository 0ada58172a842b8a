// The real Wendrake.exe in the desktop prefix at the run's DPI (96 or 144): its manifest and window
// DPI, the settings window's geometry and colours on the screen, the switches and the tray icon clicked
// as a user clicks them. Pictures of each state go to screens/companion/<state>-<dpi>.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/toolkit.h"
#include "tests/app/screenshot.h"
#include "tests/support/companion_run.h"
#include "tests/support/gui.h"

namespace wendrake::app {
namespace {

namespace harness = wendrake::testing;
using std::chrono::milliseconds;

// WM_GETTEXT itself: GetWindowTextW does not ask a window of another process.
std::wstring Text(HWND window) {
  wchar_t buffer[512]{};
  SendMessageW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

bool Checked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

class CompanionScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(companion.window(), nullptr);
    ASSERT_TRUE(harness::PumpUntil([&] { return IsWindowVisible(companion.window()); }));
    // Not GetDpiForWindow: for the window of another process Wine has answered 96 at 144 DPI.
    dpi = harness::TestDpi();
    SetWindowPos(companion.window(), HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    pane = companion.control(L"WendrakeSettingsContentV1", 0);
    ASSERT_NE(pane, nullptr);
  }
  void TearDown() override {
    if (companion.window()) {
      EXPECT_EQ(companion.quit(), 0u);
      EXPECT_TRUE(companion.ended(5000));
      EXPECT_EQ(companion.exitCode(), 0u);
    }
  }

  int s(int dips) const { return detail::Scale(dips, dpi); }
  HWND button(int id) const { return companion.control(L"BUTTON", id); }

  // The screen's colour at a point of a window's client area once the companion has painted.
  COLORREF pixel(HWND window, POINT client) {
    RedrawWindow(companion.window(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    harness::PumpFor(milliseconds(150));
    return harness::ScreenPixel(harness::ScreenPoint(window, client));
  }
  // Clicks the middle of a control and waits for what the click should bring; when it does not
  // come, says what was below the point and where the pointer is.
  template <typename Done>
  ::testing::AssertionResult click(HWND control, Done&& done) {
    POINT const centre = harness::CentreOf(harness::RectIn(control));
    harness::Click(centre);
    if (harness::PumpUntil(done)) return ::testing::AssertionSuccess();
    HWND const below = WindowFromPoint(centre);
    POINT pointer{};
    GetCursorPos(&pointer);
    return ::testing::AssertionFailure() << "a click at " << centre.x << "," << centre.y << " on control "
                                         << GetDlgCtrlID(control) << " brought nothing; below the point: control "
                                         << GetDlgCtrlID(below) << (IsWindowEnabled(below) ? "" : " (disabled)")
                                         << ", the pointer at " << pointer.x << "," << pointer.y;
  }
  void shoot(std::wstring const& state) {
    harness::PumpFor(milliseconds(150));
    EXPECT_TRUE(tests::SaveScreenshot(companion.window(), L"companion", state, dpi)) << state.size();
  }

  harness::CompanionRun companion{L"--settings"};
  HWND pane = nullptr;
  UINT dpi = 96;
};

// The manifest declares per-monitor awareness (version 2) and Common Controls 6.0, and the window
// reads the DPI the run was started at.
TEST_F(CompanionScreenTest, TheWindowReadsTheRunsDpi) {
  common::ModuleHandle const image(
      LoadLibraryExW(harness::CompanionPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(image);
  HRSRC const resource = FindResourceW(image.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(resource, nullptr);
  std::string const manifest(static_cast<char const*>(LockResource(LoadResource(image.get(), resource))),
                             SizeofResource(image.get(), resource));
  EXPECT_NE(manifest.find(">PerMonitorV2<"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm<"), std::string::npos);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
  // The companion laid its window out at the DPI it read: 560 x 440 DIPs of client.
  RECT client{};
  GetClientRect(companion.window(), &client);
  EXPECT_EQ(client.right, MulDiv(560, harness::TestDpi(), 96));
  EXPECT_EQ(client.bottom, MulDiv(440, harness::TestDpi(), 96));
}

// Pixels of a screen rectangle within a few levels of the brand icon's accent blue (#255BDB).
size_t AccentPixels(RECT const& area) {
  size_t count = 0;
  for (uint32_t const p : tests::ScreenPixels(area)) {
    int const r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (std::abs(r - 0x25) <= 16 && std::abs(g - 0x5B) <= 16 && std::abs(b - 0xDB) <= 16) ++count;
  }
  return count;
}

// The caption shows the brand icon (the window class's small icon) at its left end.
TEST_F(CompanionScreenTest, TheCaptionCarriesTheBrandIcon) {
  RECT const frame = harness::RectIn(companion.window());
  POINT origin{0, 0};
  ClientToScreen(companion.window(), &origin);
  RECT const caption{frame.left, frame.top, frame.left + 3 * GetSystemMetrics(SM_CXSMICON), origin.y};
  RedrawWindow(companion.window(), nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  harness::PumpFor(milliseconds(150));
  int const side = GetSystemMetrics(SM_CXSMICON);
  EXPECT_GE(AccentPixels(caption), static_cast<size_t>(side * side / 4));
  shoot(L"caption");
}

TEST_F(CompanionScreenTest, GeometryAndColoursOfBothPages) {
  HWND const window = companion.window();
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, s(560));
  EXPECT_EQ(client.bottom, s(440));
  HWND const learningTab = button(120);
  HWND const updateTab = button(122);
  struct Row {
    HWND control;
    RECT expected;  // pixels, in the settings window's client
  };
  // 560 wide: margin 20, tabs (560 - 40 - 8) / 2 = 256 wide; the pane below the header.
  int const tabWidth = (s(520) - s(8)) / 2;
  Row const rows[] = {
      {learningTab, {s(20), s(64), s(20) + tabWidth, s(94)}},
      {updateTab, {s(28) + tabWidth, s(64), s(20) + s(520), s(94)}},
      {pane, {0, s(104), s(560), s(440)}},
  };
  for (auto const& row : rows) {
    RECT const rect = harness::RectIn(row.control, window);
    EXPECT_TRUE(EqualRect(&rect, &row.expected))
        << GetDlgCtrlID(row.control) << ": " << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom;
  }
  if (dpi == 96) EXPECT_EQ(tabWidth, 256);
  if (dpi == 144) EXPECT_EQ(tabWidth, 384);
  RECT paneClient{};
  GetClientRect(pane, &paneClient);
  int const contentWidth = paneClient.right - s(40);
  RECT const box = harness::RectIn(button(100), pane);
  RECT const expectedBox{s(20), s(60), s(20) + contentWidth, s(60) + s(28)};
  EXPECT_TRUE(EqualRect(&box, &expectedBox)) << box.left << "," << box.top << "," << box.right << "," << box.bottom;
  RECT const status = harness::RectIn(companion.control(L"EDIT", 0), pane);
  RECT const expectedStatus{s(20), s(280), s(20) + contentWidth, s(280) + s(68)};
  EXPECT_TRUE(EqualRect(&status, &expectedStatus));

  // The shown tab in the accent fill, the other tab and the strip in the tint, the separator above
  // the pane.
  RECT const tab = harness::RectIn(learningTab, window);
  RECT const other = harness::RectIn(updateTab, window);
  int const middle = (tab.top + tab.bottom) / 2;
  EXPECT_EQ(pixel(window, {tab.left + s(8), middle}), detail::kAccent);
  EXPECT_EQ(pixel(window, {other.left + s(8), middle}), detail::kTint);
  EXPECT_EQ(pixel(window, {(tab.right + other.left) / 2, middle}), detail::kTint);
  EXPECT_EQ(pixel(window, {s(4), s(104) - 1}), detail::kBorder);
  EXPECT_EQ(pixel(window, {s(4), s(104) - 2}), detail::kWhite);
  shoot(L"learning");

  // The update tab, clicked: its page, the install button disabled in the plain disabled fill.
  auto const heading = [&](wchar_t const* text) { return FindWindowExW(pane, nullptr, L"Static", text) != nullptr; };
  EXPECT_TRUE(heading(L"英语学习"));
  // The tab's own fill is painted last, after the page's layout: the heading alone shows a page half
  // laid out in the other process.
  ASSERT_TRUE(click(updateTab, [&] {
    return heading(L"更新与公告") && pixel(window, {other.left + s(8), middle}) == detail::kAccent;
  }));
  EXPECT_TRUE(IsWindowVisible(button(107)));
  EXPECT_FALSE(IsWindowVisible(companion.control(L"EDIT", 0)));
  HWND const install = button(109);
  EXPECT_FALSE(IsWindowEnabled(install));
  RECT const installRect = harness::RectIn(install, pane);
  RECT const expectedInstall{s(20), s(146), s(20) + s(172), s(146) + s(36)};
  EXPECT_TRUE(EqualRect(&installRect, &expectedInstall));
  EXPECT_EQ(pixel(pane, {installRect.left + s(6), (installRect.top + installRect.bottom) / 2}), detail::kTint);
  EXPECT_EQ(pixel(window, {other.left + s(8), middle}), detail::kAccent);
  EXPECT_EQ(pixel(window, {tab.left + s(8), middle}), detail::kTint);
  shoot(L"update");

  // Under the mouse and held down, a plain button changes its fill; released away, it runs nothing.
  HWND const check = button(107);
  RECT const checkRect = harness::RectIn(check, pane);
  POINT const inside{checkRect.left + s(6), (checkRect.top + checkRect.bottom) / 2};
  std::wstring const before = Text(companion.control(L"EDIT", 0, 1));
  POINT const hover = harness::ScreenPoint(pane, inside);
  harness::MoveMouse(hover);
  EXPECT_TRUE(harness::PumpUntil([&] { return pixel(pane, inside) == detail::kAccent; }));
  shoot(L"hover");
  harness::MouseButton(true, hover);
  EXPECT_TRUE(harness::PumpUntil([&] { return pixel(pane, inside) == detail::kPlainPressed; }));
  shoot(L"pressed");
  POINT const away = harness::ScreenPoint(pane, {inside.x, inside.y + s(200)});
  harness::MoveMouse(away);
  harness::MouseButton(false, away);
  harness::PumpFor(milliseconds(100));
  EXPECT_EQ(Text(companion.control(L"EDIT", 0, 1)), before);
}

TEST_F(CompanionScreenTest, SwitchesClickedWithTheMouse) {
  HWND const cloud = button(100);
  HWND const autoBox = button(101);
  HWND const status = companion.control(L"EDIT", 0);
  EXPECT_FALSE(Checked(cloud));
  EXPECT_FALSE(IsWindowEnabled(autoBox));
  EXPECT_EQ(Text(status), std::wstring(kCloudLearningOff));
  // The auto box cannot be switched on while cloud learning is off.
  harness::Click(harness::CentreOf(harness::RectIn(autoBox)));
  harness::PumpFor(milliseconds(200));
  EXPECT_FALSE(Checked(autoBox));

  ASSERT_TRUE(click(cloud, [&] { return Checked(cloud) && IsWindowEnabled(autoBox); }));
  EXPECT_EQ(Text(status), L"自动翻译已关闭，可点击“翻译”。");
  ASSERT_TRUE(click(autoBox, [&] { return Checked(autoBox); }))
      << "the cloud learning box is " << (Checked(cloud) ? "on" : "off");
  EXPECT_EQ(Text(status), L"自动翻译已开启。");
  shoot(L"switches-on");

  // Cloud learning off takes the auto box with it.
  ASSERT_TRUE(click(cloud, [&] { return !Checked(cloud); }));
  EXPECT_TRUE(harness::PumpUntil([&] { return !IsWindowEnabled(autoBox); }));
  EXPECT_FALSE(Checked(autoBox));
  EXPECT_EQ(Text(status), std::wstring(kCloudLearningOff));
  shoot(L"switches-off");
}

// The icon in the desktop's notification area, clicked as a user clicks it: Wine's shell shows it in
// its own small tray window.
HWND TrayIcon() {
  HWND const tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  return tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

TEST(CompanionTrayTest, AClickOnTheIconOpensTheSettingsInTheForeground) {
  harness::CompanionRun companion(L"--background");
  ASSERT_NE(companion.window(), nullptr);
  HWND icon = nullptr;
  ASSERT_TRUE(harness::PumpUntil([&] { return (icon = TrayIcon()) != nullptr && IsWindowVisible(icon); }));
  EXPECT_FALSE(IsWindowVisible(companion.window()));
  // The brand icon, not the stock application icon: a quarter of it at least is the accent. Wine's
  // tray window is 20 x 20 pixels and shows the icon at 16 x 16 whatever the DPI.
  harness::PumpFor(milliseconds(300));
  EXPECT_GE(AccentPixels(harness::RectIn(icon)), static_cast<size_t>(16 * 16 / 4));
  EXPECT_TRUE(tests::SaveScreenshot(icon, L"companion", L"tray-icon", harness::TestDpi()));
  harness::Click(harness::CentreOf(harness::RectIn(icon)));
  EXPECT_TRUE(harness::PumpUntil([&] { return GetForegroundWindow() == companion.window(); }));
  EXPECT_TRUE(IsWindowVisible(companion.window()));

  EXPECT_EQ(companion.quit(), 0u);
  EXPECT_TRUE(companion.ended(5000));
  EXPECT_TRUE(harness::PumpUntil([] { return TrayIcon() == nullptr; }));  // the icon went with it
}

}  // namespace
}  // namespace wendrake::app
