// The candidate window at the DPI of its window, run at 96 and 144 DPI in the desktop prefix: the
// window's size and place, the rows it paints and the height of its text, each at the figures that
// the window's DPI gives, and a new layout after WM_DPICHANGED (which Wine never sends: the test
// sends it, as a move to a monitor of another DPI would). Pictures of each state go to
// screens/candidate_window/<state>-<dpi>.png.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "ime/candidate_window.h"
#include "tests/app/screenshot.h"
#include "tests/support/glossary_file.h"
#include "tests/support/gui.h"

namespace wendrake::ime {
namespace {

using namespace std::chrono_literals;
using testing::PumpFor;
using testing::TestDpi;

// The figures of the window at one DPI.
struct Layout {
  UINT dpi;
  int width;         // 620 at 96 DPI
  int compactWidth;  // 220
  int rowHeight;     // 56
  int frameHeight;   // 42
  int gap;           // 4, between the caret and the window
  int rowTop;        // 40, the first row's top
  int rowInset;      // 8, the rows' left and right margin
  int fontHeight;    // 17
};
constexpr Layout kLayouts[] = {
    {96, 620, 220, 56, 42, 4, 40, 8, 17},
    {144, 930, 330, 84, 63, 6, 60, 12, 26},
    {192, 1240, 440, 112, 84, 8, 80, 16, 34},
};

Layout const& LayoutAt(UINT dpi) {
  for (Layout const& layout : kLayouts) {
    if (layout.dpi == dpi) return layout;
  }
  ADD_FAILURE() << "no figures for " << dpi << " DPI";
  return kLayouts[0];
}

EngineView ThreeCandidates() {
  EngineView view;
  view.preedit = "ni hao";
  view.candidates = {"你好", "你", "尼"};
  view.highlighted = 1;
  view.page = 0;
  return view;
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// What the window itself painted at a client point.
COLORREF Painted(HWND window, int x, int y) {
  HDC const dc = GetDC(window);
  COLORREF const colour = GetPixel(dc, x, y);
  ReleaseDC(window, dc);
  return colour;
}

// Top and bottom rows of dark (text) pixels inside a client rectangle; {0, -1} when there are none.
std::pair<int, int> TextRows(HWND window, RECT const& area) {
  HDC const dc = GetDC(window);
  int top = 0;
  int bottom = -1;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      COLORREF const c = GetPixel(dc, x, y);
      if (c != CLR_INVALID && GetRValue(c) < 128 && GetGValue(c) < 128 && GetBValue(c) < 128) {
        if (bottom < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  ReleaseDC(window, dc);
  return {top, bottom};
}

class CandidateWindowDpiTest : public ::testing::Test {
 protected:
  CandidateWindowDpiTest()
      : glossary_("你\tyou\n你好\thello; hi\n尼\tBuddhist nun\n"), dictionary_(glossary_.path()),
        owner_(CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300, 200, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr)) {
    SetForegroundWindow(owner_);
    PumpFor(50ms);
  }
  ~CandidateWindowDpiTest() override {
    window_.hide();
    if (owner_) DestroyWindow(owner_);
  }

  // Shows the three candidates below `caret` and checks the window at `layout`.
  void ExpectCandidates(RECT const& caret, Layout const& layout) {
    HWND const popup = window_.hwnd;
    RECT const rect = WindowRect(popup);
    EXPECT_EQ(rect.left, caret.left) << layout.dpi;
    EXPECT_EQ(rect.top, caret.bottom + layout.gap) << layout.dpi;
    EXPECT_EQ(rect.right - rect.left, layout.width) << layout.dpi;
    EXPECT_EQ(rect.bottom - rect.top, 3 * layout.rowHeight + layout.frameHeight) << layout.dpi;

    UpdateWindow(popup);
    PumpFor(100ms);
    RECT client{};
    GetClientRect(popup, &client);
    // Row 1 is highlighted: its fill starts exactly at its top and ends at its inset.
    COLORREF const fill = RGB(233, 241, 255);
    COLORREF const background = GetSysColor(COLOR_WINDOW);
    int const rowOne = layout.rowTop + layout.rowHeight;
    int const x = layout.rowInset + 2;
    EXPECT_EQ(Painted(popup, x, rowOne), fill) << layout.dpi;
    EXPECT_EQ(Painted(popup, x, rowOne - 1), background) << layout.dpi;
    EXPECT_EQ(Painted(popup, x, rowOne + layout.rowHeight - 1), fill) << layout.dpi;
    EXPECT_EQ(Painted(popup, x, rowOne + layout.rowHeight), background) << layout.dpi;
    EXPECT_EQ(Painted(popup, layout.rowInset, rowOne + 2), fill) << layout.dpi;
    EXPECT_EQ(Painted(popup, layout.rowInset - 1, rowOne + 2), background) << layout.dpi;
    EXPECT_EQ(Painted(popup, client.right - layout.rowInset - 1, rowOne + 2), fill) << layout.dpi;
    EXPECT_EQ(Painted(popup, client.right - layout.rowInset, rowOne + 2), background) << layout.dpi;

    // The candidate text of row 0 ("1  你好"): its ink is about as tall as the font, which rises
    // with the DPI (Han characters fill most of the em height).
    RECT const text{layout.rowInset, layout.rowTop, client.right / 2, layout.rowTop + layout.rowHeight / 2};
    auto const [top, bottom] = TextRows(popup, text);
    ASSERT_GE(bottom, top) << "no text painted at " << layout.dpi;
    int const ink = bottom - top + 1;
    EXPECT_GE(ink, layout.fontHeight * 6 / 10) << layout.dpi;
    EXPECT_LE(ink, layout.fontHeight + 2) << layout.dpi;
  }

  test::GlossaryFile glossary_;
  Dictionary dictionary_;
  HWND owner_;
  CandidateWindow window_;
};

TEST_F(CandidateWindowDpiTest, LaysOutAtTheDpiOfItsWindow) {
  UINT const dpi = TestDpi();
  Layout const& layout = LayoutAt(dpi);
  RECT const caret{200, 150, 202, 170};

  window_.show(ThreeCandidates(), caret, owner_, &dictionary_);
  ASSERT_TRUE(window_.validWindow());
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));
  EXPECT_EQ(GetDpiForWindow(window_.hwnd), dpi);
  EXPECT_EQ(window_.dpi, dpi);
  ExpectCandidates(caret, layout);
  EXPECT_TRUE(tests::SaveScreenshot(window_.hwnd, L"candidate_window", L"candidates", dpi));

  window_.showCommitted("你好", caret, owner_, &dictionary_);
  RECT const committed = WindowRect(window_.hwnd);
  EXPECT_EQ(committed.right - committed.left, layout.width);
  EXPECT_EQ(committed.bottom - committed.top, layout.rowHeight + layout.frameHeight);
  UpdateWindow(window_.hwnd);
  PumpFor(100ms);
  EXPECT_TRUE(tests::SaveScreenshot(window_.hwnd, L"candidate_window", L"committed", dpi));

  window_.showMode(true, caret, owner_);
  RECT const hint = WindowRect(window_.hwnd);
  EXPECT_EQ(hint.right - hint.left, layout.compactWidth);
  EXPECT_EQ(hint.bottom - hint.top, layout.frameHeight);
  UpdateWindow(window_.hwnd);
  PumpFor(100ms);
  EXPECT_TRUE(tests::SaveScreenshot(window_.hwnd, L"candidate_window", L"mode", dpi));
}

TEST_F(CandidateWindowDpiTest, ANewDpiLaysTheWindowOutAgainBesideTheCaret) {
  UINT const dpi = TestDpi();
  RECT const caret{200, 150, 202, 170};
  window_.show(ThreeCandidates(), caret, owner_, &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));

  // A monitor of twice the DPI; the suggested rectangle is the system's guess and is not used, since
  // the window belongs beside the caret.
  UINT const other = 192;
  RECT suggested = WindowRect(window_.hwnd);
  suggested.right = suggested.left + 10;
  EXPECT_EQ(SendMessageW(window_.hwnd, WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested)),
            0);
  EXPECT_EQ(window_.dpi, other);
  ExpectCandidates(caret, LayoutAt(other));
  EXPECT_TRUE(tests::SaveScreenshot(window_.hwnd, L"candidate_window", L"candidates-after-change-to-192", dpi));

  // Back to the run's DPI; a DPI of 0 counts as 96.
  SendMessageW(window_.hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  ExpectCandidates(caret, LayoutAt(dpi));
  SendMessageW(window_.hwnd, WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(window_.dpi, 96u);

  // A hidden window takes the DPI and is laid out when it is next shown.
  window_.hide();
  SendMessageW(window_.hwnd, WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));
  window_.show(ThreeCandidates(), caret, owner_, &dictionary_);
  ExpectCandidates(caret, LayoutAt(dpi));  // GetDpiForWindow answers the run's DPI again
}

}  // namespace
}  // namespace wendrake::ime
