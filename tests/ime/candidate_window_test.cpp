/*
 * Tests the candidate popup against real Win32 windows, plus the pure helpers behind it. Each
 * fixture writes a small glossary file, opens a Dictionary on it, makes a visible owner window and
 * holds a CandidateWindow. The tests drive show, showMode, showCommitted, display and hide, then
 * read the window's public fields and query user32 for visibility, class, styles, owner,
 * rectangle, z-order and foreground. Helpers pump this thread's messages so the window's timers
 * and paint actually run. A counter swaps this module's SetWindowPos import to count calls. Table
 * tests call detail::CandidatePlacement and detail::DisplayGloss directly, with no window.
 */
#include "ime/candidate_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "ime/candidate_window_detail.h"
#include "tests/support/glossary_file.h"
#include "tests/support/import_hook.h"
#include "tests/support/packet_sender/sender_process.h"

namespace wendrake::ime {
namespace {

using namespace std::chrono_literals;

// Expected gloss text wherever nothing can be shown: no dictionary, an empty display, or text that
// is not valid UTF-8. Both the no-glossary test and the gloss table compare against it.
constexpr wchar_t const* kNoGloss = L"未收录完整词条；整句译文请开启云端学习。";

// Runs the thread's messages (timers, paint) for a while.
void Pump(std::chrono::milliseconds duration) {
  // Each pass drains the whole queue before sleeping, so a timer that falls due during a sleep is
  // dispatched on the next pass. The loop can overrun the duration by up to one sleep plus
  // dispatch time.
  auto const end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    // PM_REMOVE with a null window takes every message for this thread, including those of the
    // candidate window, which was created on this thread.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Keeps the wait from spinning a core while nothing is queued.
    Sleep(10);
  }
}

// Pumps until the window is hidden; returns how long that took.
std::chrono::milliseconds HiddenAfter(HWND window, std::chrono::milliseconds limit) {
  // Visibility is checked before each 10 ms pump, so the measured time overshoots the real hide by
  // at most about one pump. A window that never hides returns at least `limit`, which the callers'
  // upper bounds then reject.
  auto const start = std::chrono::steady_clock::now();
  while (IsWindowVisible(window) && std::chrono::steady_clock::now() - start < limit) Pump(10ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The owner only has to exist, be visible and belong to this process, so default handling is
// enough.
LRESULT CALLBACK OwnerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A top-level window of the test's own, standing in for the application's.
class OwnerWindow {
 public:
  OwnerWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = OwnerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Wendrake.Test.Owner";
    // Every OwnerWindow registers the same class name, and the result is not checked;
    // CreateWindowExW below only needs the class to be registered by then.
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300, 200, nullptr,
                            nullptr, wc.hInstance, nullptr);
    // The owner is made foreground so the activation tests can check that showing or clicking the
    // candidates leaves it foreground. The pump lets creation and activation messages settle
    // first.
    SetForegroundWindow(hwnd_);
    Pump(50ms);
  }
  ~OwnerWindow() {
    // The handle stays null if creation failed, and then there is nothing to destroy.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  OwnerWindow(OwnerWindow const&) = delete;
  OwnerWindow& operator=(OwnerWindow const&) = delete;

  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// Work area of the monitor nearest the caret, which excludes the taskbar. The placement test
// derives its expected edges from it.
RECT WorkAreaOf(RECT const& caret) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromRect(&caret, MONITOR_DEFAULTTONEAREST), &info);
  return info.rcWork;
}

// Screen coordinates, including any non-client frame.
RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Whether `lower` is below `upper` in the z-order.
bool Below(HWND lower, HWND upper) {
  // Walks downward from `upper` with GW_HWNDNEXT. It is false when `lower` is `upper` itself or
  // lies above it.
  for (HWND next = GetWindow(upper, GW_HWNDNEXT); next != nullptr; next = GetWindow(next, GW_HWNDNEXT)) {
    if (next == lower) return true;
  }
  return false;
}

// Counts this program's SetWindowPos calls while it lives; the candidate window is built into the
// program.
class SetWindowPosCounter {
 public:
  // The count is static because Counted is a plain function pointer with no object to reach.
  // Resetting it here gives each counter a fresh zero.
  SetWindowPosCounter() {
    calls_ = 0;
    // Patches this executable's import of SetWindowPos and saves the real address in original_.
    // Only calls that go through this module's import table are counted, which includes the
    // candidate window's calls because it is linked into this program.
    hooked_ = wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "SetWindowPos",
                                               reinterpret_cast<void*>(&Counted), reinterpret_cast<void**>(&original_));
  }
  ~SetWindowPosCounter() {
    // Puts the saved address back, so SetWindowPos calls made after the counter is gone are not
    // counted and do not go through Counted.
    if (hooked_) wendrake::testing::ReplaceImport(GetModuleHandleW(nullptr), "SetWindowPos",
                                                  reinterpret_cast<void*>(original_), nullptr);
  }
  SetWindowPosCounter(SetWindowPosCounter const&) = delete;
  SetWindowPosCounter& operator=(SetWindowPosCounter const&) = delete;

  bool hooked() const { return hooked_; }
  // Static, so the value stays readable after the counter is destroyed, until the next counter
  // resets it.
  static int calls() { return calls_; }

 private:
  // Forwards every call unchanged, so counting never alters how the window is moved or stacked.
  static BOOL WINAPI Counted(HWND window, HWND after, int x, int y, int width, int height, UINT flags) {
    ++calls_;
    return original_(window, after, x, y, width, height, flags);
  }

  static inline decltype(&SetWindowPos) original_ = nullptr;
  static inline int calls_ = 0;
  bool hooked_ = false;
};

// Three candidates with the first highlighted. The header test expects this page value to appear
// as 2.
EngineView ThreeCandidates() {
  EngineView view;
  view.preedit = "ni hao";
  view.candidates = {"你好", "你", "尼"};
  view.highlighted = 0;
  view.page = 1;
  return view;
}

class CandidateWindowTest : public ::testing::Test {
 protected:
  // The glossary text is tab-separated and sorted by UTF-8 bytes: 你 comes before 你好, which comes
  // before 尼. The dictionary tests show that an unsorted file does not open.
  CandidateWindowTest() : glossary_("你\tyou\n你好\thello; hi\n尼\tBuddhist nun\n"), dictionary_(glossary_.path()) {}

  // Members are built in declaration order: the file exists before the Dictionary opens it, and
  // the owner exists before any show refers to it.
  test::GlossaryFile glossary_;
  Dictionary dictionary_;
  OwnerWindow owner_;
  CandidateWindow window_;
};

// Traces one show at 96 DPI through the texts, styles, owner and rectangle it produces.
TEST_F(CandidateWindowTest, ShowsCandidatesWithGlosses) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(window_.validWindow());
  EXPECT_TRUE(IsWindowVisible(window_.hwnd));
  // Header: the preedit, then the page number.
  EXPECT_EQ(window_.header, L"ni hao   ·  2  页");
  ASSERT_EQ(window_.lines.size(), 3u);
  // Rows are numbered from 1. The gloss comes from the whole-word entry for 你好.
  EXPECT_EQ(window_.lines[0].text, L"1  你好");
  EXPECT_EQ(window_.lines[0].gloss, L"hello; hi");
  EXPECT_EQ(window_.lines[2].text, L"3  尼");
  EXPECT_EQ(window_.selected, 0);

  wchar_t name[64] = {};
  GetClassNameW(window_.hwnd, name, 64);
  EXPECT_STREQ(name, CandidateWindow::kClassName);
  wchar_t title[64] = {};
  GetWindowTextW(window_.hwnd, title, 64);
  EXPECT_STREQ(title, L"言屿候选");
  // No-activate keeps focus in the application. The tool-window style keeps the window out of the
  // taskbar and the Alt+Tab list.
  LONG_PTR const exStyle = GetWindowLongPtrW(window_.hwnd, GWL_EXSTYLE);
  EXPECT_TRUE(exStyle & WS_EX_NOACTIVATE);
  EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
  // The owner passed to show becomes the window's Win32 owner.
  EXPECT_EQ(GetWindow(window_.hwnd, GW_OWNER), owner_.hwnd());

  // Left edge follows caret.left (100). Top is caret.bottom 120 plus a 4-pixel gap, giving 124.
  // Width is 620. Height is 56 per row plus 42, so 3 × 56 + 42 = 210.
  RECT const rect = WindowRect(window_.hwnd);
  EXPECT_EQ(rect.left, 100);
  EXPECT_EQ(rect.top, 124);
  EXPECT_EQ(rect.right - rect.left, 620);
  EXPECT_EQ(rect.bottom - rect.top, 3 * 56 + 42);
}

// Either an empty preedit or an empty candidate list hides the window instead of showing an empty
// list.
TEST_F(CandidateWindowTest, NothingToShowHides) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));

  EngineView noPreedit = ThreeCandidates();
  noPreedit.preedit.clear();
  window_.show(noPreedit, caret, owner_.hwnd(), &dictionary_);
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));

  // Shown again in between, so the second hide is tested from a visible state.
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  EngineView noCandidates = ThreeCandidates();
  noCandidates.candidates.clear();
  window_.show(noCandidates, caret, owner_.hwnd(), &dictionary_);
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));
}

// With a null dictionary, every row gets kNoGloss.
TEST_F(CandidateWindowTest, WithoutGlossaryEveryRowSaysSo) {
  RECT const caret{100, 100, 102, 120};
  EngineView view = ThreeCandidates();
  view.candidates = {"一", "二", "三", "四", "五", "六"};
  window_.show(view, caret, owner_.hwnd(), nullptr);
  // Six candidates give five lines, so at most five rows are laid out.
  ASSERT_EQ(window_.lines.size(), 5u);
  for (CandidateWindow::Line const& line : window_.lines) EXPECT_EQ(line.gloss, kNoGloss);

  // With no dictionary, a committed text hides the window instead of showing a gloss line.
  window_.showCommitted("你好", caret, owner_.hwnd(), nullptr);
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));
}

TEST_F(CandidateWindowTest, PlacementStaysInTheWorkArea) {
  RECT const probe{100, 100, 102, 120};
  RECT const work = WorkAreaOf(probe);
  // Height for three rows at 96 DPI.
  int const height = 3 * 56 + 42;

  // Near the bottom: above the caret.
  RECT const low{100, work.bottom - 30, 102, work.bottom - 10};
  window_.show(ThreeCandidates(), low, owner_.hwnd(), &dictionary_);
  // Below the caret the window would pass work.bottom, so it goes above: caret.top − 4 − 210.
  EXPECT_EQ(WindowRect(window_.hwnd).top, low.top - 4 - height);
  EXPECT_EQ(WindowRect(window_.hwnd).left, 100);

  // Near the right edge: ends at the work area's right edge.
  RECT const right{work.right - 50, 100, work.right - 48, 120};
  window_.show(ThreeCandidates(), right, owner_.hwnd(), &dictionary_);
  // The window is shifted left so that it ends at work.right, meaning left is work.right − 620.
  // The vertical placement stays below the caret.
  EXPECT_EQ(WindowRect(window_.hwnd).right, work.right);
  EXPECT_EQ(WindowRect(window_.hwnd).top, 124);

  // Left of the work area, and a caret as tall as the screen: clamped.
  RECT const tall{work.left - 500, work.top + 10, work.left - 498, work.bottom - 5};
  // Below fails because work.bottom − 5 + 4 + 210 passes the bottom. Above fails because work.top
  // + 10 − 4 − 210 passes the top. So top is clamped to work.top, and left is clamped up to
  // work.left.
  window_.show(ThreeCandidates(), tall, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(WindowRect(window_.hwnd).left, work.left);
  EXPECT_EQ(WindowRect(window_.hwnd).top, work.top);
}

// The window is moved only when its place changes; a window that others hid or moved is shown and
// placed again all the same.
TEST_F(CandidateWindowTest, FollowsTheCaretAndTheRowsWhileShown) {
  // Shows that the window re-follows a changed caret and row count, and re-applies its place after
  // outside changes.
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));
  RECT const moved{130, 100, 132, 120};
  window_.show(ThreeCandidates(), moved, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(WindowRect(window_.hwnd).left, 130);
  EXPECT_EQ(WindowRect(window_.hwnd).bottom - WindowRect(window_.hwnd).top, 3 * 56 + 42);

  EngineView one = ThreeCandidates();
  one.candidates.resize(1);
  window_.show(one, moved, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(WindowRect(window_.hwnd).bottom - WindowRect(window_.hwnd).top, 56 + 42);

  // The window is hidden behind the object's back. The next identical show must still make it
  // visible.
  ShowWindow(window_.hwnd, SW_HIDE);
  window_.show(one, moved, owner_.hwnd(), &dictionary_);
  EXPECT_TRUE(IsWindowVisible(window_.hwnd));

  // An outside move and resize. The identical show that follows must restore 130, 124, 620 × 98,
  // so the placement is not skipped on the basis of the last requested caret and rows alone.
  SetWindowPos(window_.hwnd, nullptr, 300, 300, 10, 10, SWP_NOZORDER | SWP_NOACTIVATE);
  window_.show(one, moved, owner_.hwnd(), &dictionary_);
  RECT const back = WindowRect(window_.hwnd);
  EXPECT_EQ(back.left, 130);
  EXPECT_EQ(back.top, 124);
  EXPECT_EQ(back.right - back.left, 620);
  EXPECT_EQ(back.bottom - back.top, 56 + 42);
}

// Pure placement arguments: caret, work area, compact flag, row count.
TEST(CandidatePlacementTest, NarrowWorkAreaAndFarCarets) {
  RECT const work{0, 0, 300, 700};
  // 620 is wider than the 300-wide area, so the rectangle spans it exactly, 0 to 300. Top is 30 +
  // 4 = 34. Five rows give 322, which fits below the caret in 700.
  RECT const narrow = detail::CandidatePlacement(RECT{50, 10, 52, 30}, work, false, 5);
  EXPECT_EQ(narrow.left, 0);
  EXPECT_EQ(narrow.right, 300);
  EXPECT_EQ(narrow.top, 34);
  EXPECT_EQ(narrow.bottom - narrow.top, 5 * 56 + 42);

  // Compact with no rows is 220 × 42. Left stays at caret.left 50 because 50 + 220 = 270 fits
  // within 300.
  RECT const compact = detail::CandidatePlacement(RECT{50, 10, 52, 30}, work, true, 0);
  EXPECT_EQ(compact.left, 50);
  EXPECT_EQ(compact.right - compact.left, 220);
  EXPECT_EQ(compact.bottom - compact.top, 42);

  // A caret at the end of the coordinate range does not wrap around: the
  // window goes above it.
  RECT const distant = detail::CandidatePlacement(RECT{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, work, false, 1);
  // Right is still clamped to 300. The top comes from going above the caret even though it lies
  // far outside the 0–700 work area vertically.
  EXPECT_EQ(distant.right, 300);
  EXPECT_EQ(distant.top, INT32_MAX - 4 - (56 + 42));
}

// The mode hint uses the compact size with a header and no lines.
TEST_F(CandidateWindowTest, ModeHintIsCompactAndGoesAfter1200ms) {
  RECT const caret{100, 100, 102, 120};
  window_.showMode(true, caret, owner_.hwnd());
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));
  EXPECT_EQ(window_.header, L"English · 英文输入");
  EXPECT_TRUE(window_.lines.empty());
  RECT const rect = WindowRect(window_.hwnd);
  EXPECT_EQ(rect.right - rect.left, 220);
  EXPECT_EQ(rect.bottom - rect.top, 42);

  // The hint hides on its own timer. The 1000–2000 ms bounds leave room for pumping slack on
  // either side.
  auto const hidden = HiddenAfter(window_.hwnd, 3000ms);
  EXPECT_GE(hidden, 1000ms);
  EXPECT_LE(hidden, 2000ms);

  // false gives the pinyin header.
  window_.showMode(false, caret, owner_.hwnd());
  EXPECT_EQ(window_.header, L"中文 · 拼音输入");
}

// A committed word with a whole entry shows that entry under the local-dictionary header.
TEST_F(CandidateWindowTest, CommittedGlossGoesAfter3000ms) {
  RECT const caret{100, 100, 102, 120};
  window_.showCommitted("你好", caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));
  EXPECT_EQ(window_.header, L"本次上屏 · 本机词典");
  ASSERT_EQ(window_.lines.size(), 1u);
  EXPECT_EQ(window_.lines[0].text, L"你好");
  EXPECT_EQ(window_.lines[0].gloss, L"hello; hi");
  // -1 means no row is highlighted in this mode.
  EXPECT_EQ(window_.selected, -1);

  // Bounds around the 3000 ms hide timer, allowing for pump granularity and load.
  auto const hidden = HiddenAfter(window_.hwnd, 5000ms);
  EXPECT_GE(hidden, 2700ms);
  EXPECT_LE(hidden, 4000ms);

  // 你尼 has no whole entry, so each known word is glossed separately, and the header switches to
  // the word-by-word wording.
  window_.showCommitted("你尼", caret, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(window_.header, L"本次上屏 · 逐词释义（不是整句译文）");
  EXPECT_EQ(window_.lines[0].gloss, L"逐词释义 · 你: you · 尼: Buddhist nun");
  // A character missing from the glossary is still listed, marked as not found.
  window_.showCommitted("吗", caret, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(window_.lines[0].gloss, L"逐词释义 · 吗: 未收录");
}

// showMode starts a 1200 ms hide. The show that follows must cancel it, so the window is still
// visible after 1600 ms, past that deadline.
TEST_F(CandidateWindowTest, CandidatesStopTheHintTimer) {
  RECT const caret{100, 100, 102, 120};
  window_.showMode(true, caret, owner_.hwnd());
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  Pump(1600ms);
  EXPECT_TRUE(IsWindowVisible(window_.hwnd));
}

// display refuses an owner from another process, a null owner, the window itself, or a destroyed
// handle. Each refusal returns false and hides the window.
TEST_F(CandidateWindowTest, RefusesOwnersItCannotUse) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));

  // The desktop window belongs to another process.
  HWND const foreign = GetDesktopWindow();
  DWORD foreignProcess = 0;
  GetWindowThreadProcessId(foreign, &foreignProcess);
  ASSERT_NE(foreignProcess, GetCurrentProcessId());
  EXPECT_FALSE(window_.display(caret, foreign));
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));
  // A refused owner does not replace the one already set.
  EXPECT_EQ(GetWindow(window_.hwnd, GW_OWNER), owner_.hwnd());

  EXPECT_FALSE(window_.display(caret, nullptr));
  EXPECT_FALSE(window_.display(caret, window_.hwnd));
  // A handle that was valid and is now destroyed, so the stale-handle case is covered.
  HWND const gone = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(gone);
  EXPECT_FALSE(window_.display(caret, gone));
  EXPECT_FALSE(IsWindowVisible(window_.hwnd));
}

// Showing with another owner re-owns the existing window instead of refusing it.
TEST_F(CandidateWindowTest, FollowsANewOwner) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  OwnerWindow second;
  window_.show(ThreeCandidates(), caret, second.hwnd(), &dictionary_);
  EXPECT_TRUE(IsWindowVisible(window_.hwnd));
  EXPECT_EQ(GetWindow(window_.hwnd, GW_OWNER), second.hwnd());
}

// validWindow notices a window that was destroyed elsewhere and clears hwnd; the next show creates
// a fresh window.
TEST_F(CandidateWindowTest, RecreatedAfterDestroyedByOthers) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  HWND const first = window_.hwnd;
  ASSERT_NE(first, nullptr);
  DestroyWindow(first);
  EXPECT_FALSE(window_.validWindow());
  EXPECT_EQ(window_.hwnd, nullptr);

  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(window_.validWindow());
  EXPECT_TRUE(IsWindow(window_.hwnd));
  EXPECT_TRUE(IsWindowVisible(window_.hwnd));

  // A handle whose user data no longer names this object is forgotten.
  SetWindowLongPtrW(window_.hwnd, GWLP_USERDATA, 0);
  // The handle is saved first, because validWindow forgets a window whose GWLP_USERDATA no longer
  // points at this object, and the test must still destroy it.
  HWND const orphan = window_.hwnd;
  EXPECT_FALSE(window_.validWindow());
  DestroyWindow(orphan);
}

// Checks both the message answer and a real synthesized click.
TEST_F(CandidateWindowTest, NeverTakesActivation) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  Pump(200ms);  // lets the display map the window before it is clicked
  EXPECT_EQ(SendMessageW(window_.hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(owner_.hwnd()),
                         MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
            MA_NOACTIVATE);

  HWND const before = GetForegroundWindow();
  RECT const rect = WindowRect(window_.hwnd);
  // A point inside the window's rectangle; the assert that follows makes sure no other window
  // covers it.
  POINT const inside{rect.left + 30, rect.top + 60};
  ASSERT_EQ(WindowFromPoint(inside), window_.hwnd);
  SetCursorPos(inside.x, inside.y);
  INPUT clicks[2] = {};
  clicks[0].type = INPUT_MOUSE;
  clicks[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  clicks[1].type = INPUT_MOUSE;
  clicks[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  // SendInput goes through the system's real activation path, not only the window procedure.
  SendInput(2, clicks, sizeof(INPUT));
  Pump(200ms);
  EXPECT_EQ(GetForegroundWindow(), before);
  EXPECT_NE(GetForegroundWindow(), window_.hwnd);
  EXPECT_NE(GetActiveWindow(), window_.hwnd);
}

// Top-most and never activated, and shown above a top-most window that came after it (the
// companion's learning card, say), which would otherwise cover the candidates.
TEST_F(CandidateWindowTest, ShowsAboveTopMostWindowsWithoutTakingActivation) {
  // The card is created and raised after the candidate window, so it starts above it. The next
  // show must put the candidates back on top.
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(window_.validWindow());
  LONG_PTR const style = GetWindowLongPtrW(window_.hwnd, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_EX_TOPMOST);
  EXPECT_TRUE(style & WS_EX_NOACTIVATE);
  // Hidden first, so the show after the card is raised is a fresh show.
  window_.hide();

  HWND const card = CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"Static", L"card", WS_POPUP,
                                    50, 50, 900, 500, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(card, nullptr);
  SetWindowPos(card, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  Pump(50ms);
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  Pump(50ms);
  bool cardBelow = false;
  // Walks downward from the candidates; finding the card there means the candidates are above it.
  for (HWND below = GetWindow(window_.hwnd, GW_HWNDNEXT); below; below = GetWindow(below, GW_HWNDNEXT)) {
    if (below == card) cardBelow = true;
  }
  EXPECT_TRUE(cardBelow) << "the card covers the candidates";
  // Raising the candidates must not take foreground from the owner.
  EXPECT_EQ(GetForegroundWindow(), owner_.hwnd());
  DestroyWindow(card);
}

// The companion raises its top-most learning card, from its own process, for every packet it shows,
// which puts the card above the candidates. The next key raises them above it again, without taking
// activation; a key that neither moves them nor finds a window above them calls no SetWindowPos.
TEST_F(CandidateWindowTest, TheNextKeyRaisesThemAboveATopMostWindowOfAnotherProcess) {
  // A helper process plays the companion, so the top-most card belongs to another process.
  tests::SenderProcess companion(L"");
  // Under load Wine's display driver restacks a window late, when its process handles the display's
  // events: the card's process handles none while the keys are checked.
  std::string const resumeName = "Wendrake.Test.CardResume." + std::to_string(GetCurrentProcessId());
  // Manual-reset event named with this process id, so concurrent test runs do not share it. The
  // card's process is handed its name.
  common::EventHandle const resume(CreateEventA(nullptr, TRUE, FALSE, resumeName.c_str()));
  ASSERT_TRUE(resume);
  struct Resume {
    HANDLE event;
    // Signalled on every exit, including a failed ASSERT, so the companion process is never left
    // waiting.
    ~Resume() { SetEvent(event); }
  } const resumeAtEnd{resume.get()};
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  ASSERT_TRUE(IsWindowVisible(window_.hwnd));
  RECT const shown = WindowRect(window_.hwnd);

  // Raised as the companion raises its card, over the candidates' lower right part.
  std::string const answer = companion.command("card " + std::to_string(shown.left + 200) + " " +
                                               std::to_string(shown.top + 100) + " " + std::to_string(shown.right + 100) +
                                               " " + std::to_string(shown.bottom + 100) + " " + resumeName);
  // The reply is "card " followed by the card's handle as a decimal number.
  ASSERT_EQ(answer.rfind("card ", 0), 0u) << answer;
  auto const card = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(answer.substr(5))));
  ASSERT_NE(card, nullptr) << answer;
  // Precondition: the card really sits above the candidates before the next key.
  ASSERT_TRUE(Below(window_.hwnd, card)) << "the card was not raised above the candidates";
  HWND const foreground = GetForegroundWindow();

  // Installed only after the card is raised, so only the shows that follow are counted.
  SetWindowPosCounter counter;
  ASSERT_TRUE(counter.hooked());
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  EXPECT_TRUE(Below(card, window_.hwnd)) << "the card still covers the candidates";
  // Exactly one SetWindowPos call raises the window, and the rectangle stays the same.
  EXPECT_EQ(counter.calls(), 1);
  RECT const after = WindowRect(window_.hwnd);
  EXPECT_TRUE(EqualRect(&shown, &after));

  // Now already above the card, an identical show must not call SetWindowPos at all.
  int const raised = counter.calls();
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(counter.calls(), raised) << "a key that changes nothing called SetWindowPos";

  // Moved while on top: moved, and still above the card.
  RECT const moved{130, 100, 132, 120};
  // A move while on top costs exactly one more call and keeps the order above the card.
  window_.show(ThreeCandidates(), moved, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(counter.calls(), raised + 1);
  EXPECT_EQ(WindowRect(window_.hwnd).left, 130);
  EXPECT_TRUE(Below(card, window_.hwnd));
  EXPECT_EQ(GetForegroundWindow(), foreground);
  EXPECT_NE(GetActiveWindow(), window_.hwnd);
}

// Shown after it was hidden, the window takes the DPI of the caret's monitor, where it goes, rather
// than its own, which is still that of the monitor where it was before. Wine has one monitor: a
// monitor of 144 DPI stands in for the caret's.
TEST_F(CandidateWindowTest, AFirstShowIsLaidOutAtTheDpiOfTheCaretsMonitor) {
  RECT const caret{100, 100, 102, 120};
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  // Default 96 DPI for the first show.
  ASSERT_EQ(window_.dpi, 96u);
  window_.hide();
  // monitorDpi replaces the DPI query for the caret's monitor; the show after a hide uses it.
  window_.monitorDpi = [](HMONITOR) noexcept -> UINT { return 144; };
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(window_.dpi, 144u);
  RECT const rect = WindowRect(window_.hwnd);
  // Everything scales by 144/96: 620 becomes 930, 56 becomes 84, 42 becomes 63, and the 4-pixel
  // gap becomes 6, so top is 120 + 6.
  EXPECT_EQ(rect.right - rect.left, 930);
  EXPECT_EQ(rect.bottom - rect.top, 3 * 84 + 63);
  EXPECT_EQ(rect.top, caret.bottom + 6);

  // Without a monitor's answer, the window's own DPI.
  window_.hide();
  // A result of 0 means no answer, so the window keeps its own 96.
  window_.monitorDpi = [](HMONITOR) noexcept -> UINT { return 0; };
  window_.show(ThreeCandidates(), caret, owner_.hwnd(), &dictionary_);
  EXPECT_EQ(window_.dpi, 96u);
}

// The highlighted row is filled with the selection colour, the others keep
// the window colour; a highlight beyond the shown rows fills none.
TEST_F(CandidateWindowTest, SelectedRowIsFilled) {
  RECT const caret{100, 100, 102, 120};
  EngineView view = ThreeCandidates();
  view.highlighted = 1;
  // Highlight on the second row.
  window_.show(view, caret, owner_.hwnd(), &dictionary_);
  // UpdateWindow paints synchronously; the pump then handles anything queued.
  UpdateWindow(window_.hwnd);
  Pump(100ms);

  // Read from the window's own surface, which is what its paint produced,
  // whatever the display shows of it at the moment.
  auto const pixel = [&](int row) {
    HDC const dc = GetDC(window_.hwnd);
    // Client coordinates: the rows start at y = 40 and are 56 tall, so each sample is 2 pixels
    // inside its row at x = 10, left of the text.
    COLORREF const colour = GetPixel(dc, 10, 40 + 56 * row + 2);  // inside the row, left of its text
    ReleaseDC(window_.hwnd, dc);
    return colour;
  };
  COLORREF const background = GetSysColor(COLOR_WINDOW);
  EXPECT_EQ(pixel(0), background);
  // Selection fill colour.
  EXPECT_EQ(pixel(1), RGB(233, 241, 255));
  EXPECT_EQ(pixel(2), background);

  // A highlight past the three shown rows is stored as given, but no row is filled.
  view.highlighted = 7;
  window_.show(view, caret, owner_.hwnd(), &dictionary_);
  UpdateWindow(window_.hwnd);
  Pump(100ms);
  EXPECT_EQ(window_.selected, 7);
  for (int row = 0; row < 3; ++row) EXPECT_EQ(pixel(row), background) << row;
}

// ---------------------------------------------------------------- gloss line

struct GlossCase {
  // Used as the test-name suffix, so it must contain only identifier characters.
  char const* name;
  // The second initializer is the segmented flag, which adds the word-by-word prefix.
  DictionaryDisplay display;
  std::wstring expected;
};

class DisplayGlossTable : public ::testing::TestWithParam<GlossCase> {};

// Maps one DictionaryDisplay to the single wide string shown under a candidate.
TEST_P(DisplayGlossTable, FormatsOneLine) { EXPECT_EQ(detail::DisplayGloss(GetParam().display), GetParam().expected); }

std::string Repeat(char c, size_t count) { return std::string(count, c); }

// Covered cases: control characters become spaces, text is cut to 220 units, and the segmented
// prefix is added on top of those 220, not counted in them.
INSTANTIATE_TEST_SUITE_P(
    Glosses, DisplayGlossTable,
    ::testing::ValuesIn(std::vector<GlossCase>{
        GlossCase{"Plain", {"hello; hi", false, false, false}, L"hello; hi"},
        GlossCase{"Segmented", {"你: you", true, false, false}, L"逐词释义 · 你: you"},
        GlossCase{"Empty", {}, kNoGloss},
        GlossCase{"EmptySegmented", {"", true, true, false}, kNoGloss},
        GlossCase{"InvalidUtf8", {"\xC0\x80", false, false, false}, kNoGloss},
        GlossCase{"ControlsBecomeSpaces", {"a\tb\nc\001d\x1F", false, false, false}, L"a b c d "},
        GlossCase{"CutTo220", {Repeat('x', 300), false, false, false}, std::wstring(220, L'x')},
        GlossCase{"Segmented220", {Repeat('y', 220), true, false, false}, L"逐词释义 · " + std::wstring(220, L'y')},
    }),
    [](::testing::TestParamInfo<GlossCase> const& gloss) { return std::string(gloss.param.name); });

// The prefix is seven UTF-16 units, so 220 + 7 = 227.
TEST(DisplayGlossTest, SegmentedPrefixAddsSevenUnits) {
  EXPECT_EQ(detail::DisplayGloss({Repeat('y', 220), true, false, false}).size(), 227u);
}

}  // namespace
}  // namespace wendrake::ime
