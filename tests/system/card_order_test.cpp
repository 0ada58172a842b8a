// The learning card and the candidates of the application typed in, where the two overlap: the
// caret near the bottom-right of the work area, as in the input box of a chat window, where the card
// sits. On the installed system, with the companion started as a logon starts it and a typing
// application of its own. The text service places its candidates, raising them above any window that
// came over them, and then sends the key's packet, which the companion shows on the card a moment
// later: at rest the candidates must still be above the card, and the card above every other window.
// Pictures of the states go to screens/system/order-*-96.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/app/screenshot.h"
#include "tests/support/gui.h"
#include "tests/support/system/installed_system.h"

namespace wendrake::testing::system {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr wchar_t kCardClass[] = L"WendrakeLearningPanelV1";
constexpr int kSourceField = 207;
constexpr int kNoteField = 209;
constexpr COLORREF kOutline = RGB(0xE3, 0xE8, 0xF0);  // the card's outline

std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("?"); }

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

std::string Show(RECT const& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ")-(" + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ")";
}

std::string ClassOf(HWND window) {
  wchar_t name[64]{};
  GetClassNameW(window, name, 64);
  return Utf8(name);
}

// The classes of the shown windows above `window` that cover part of it, topmost first.
std::vector<std::string> Covering(HWND window) {
  RECT const own = WindowRect(window);
  std::vector<std::string> found;
  for (HWND above = GetWindow(window, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV)) {
    RECT const rect = WindowRect(above);
    RECT common{};
    if (IsWindowVisible(above) && IntersectRect(&common, &rect, &own)) found.insert(found.begin(), ClassOf(above));
  }
  return found;
}

std::string Listed(std::vector<std::string> const& names) {
  std::string text;
  for (std::string const& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "nothing" : text;
}

COLORREF ScreenColour(uint32_t pixel) { return RGB(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF); }

// Whether the screen shows `colour` at every pixel of `rect`.
bool ScreenShows(RECT const& rect, COLORREF colour) {
  std::vector<uint32_t> const pixels = tests::ScreenPixels(rect);
  if (pixels.empty()) return false;
  for (uint32_t pixel : pixels) {
    if (ScreenColour(pixel) != colour) return false;
  }
  return true;
}

void Shoot(HWND window, wchar_t const* state) {
  EXPECT_TRUE(tests::SaveScreenshot(window, L"system", state, 96)) << "no picture of " << Utf8(state);
}

class CardOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ResetMachine();
    BoxRun const installed = RunPackageSetup(L"--quiet");
    ASSERT_EQ(installed.exit_code, 0u) << "the installation";
    companion = StartCompanionAsLogon();
    ASSERT_NE(companion->window(), nullptr) << "the companion did not start";
    // Without automatic translation nothing but the typed packets changes the card.
    ASSERT_EQ(SwitchOnLearning(*companion, false), "");
    SendMessageW(companion->window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(companion->window()); })) << "the settings window stayed";
    card = FindWindowW(kCardClass, nullptr);
    ASSERT_NE(card, nullptr);
    typing = std::make_unique<TypingApp>();
  }
  void TearDown() override {
    typing.reset();
    if (companion) {
      EXPECT_EQ(companion->quit(), 0u);
    }
    companion.reset();
    ResetMachine();
    CoUninitialize();
  }

  std::wstring source() const { return WindowText(GetDlgItem(card, kSourceField)); }
  // The card is painted once its outline shows halfway down its left edge and its note field is white
  // at its right end, beyond the note's text.
  bool cardPainted() const {
    RECT const rect = WindowRect(card);
    RECT const note = WindowRect(GetDlgItem(card, kNoteField));
    int const middle = (rect.top + rect.bottom) / 2;
    int const noteMiddle = (note.top + note.bottom) / 2;
    return ScreenShows({rect.left, middle, rect.left + 1, middle + 1}, kOutline) &&
           ScreenShows({note.right - 8, noteMiddle, note.right - 4, noteMiddle + 1}, RGB(255, 255, 255));
  }

  // Types `keys`, which end in a committed word, and waits until the card shows the document.
  CardWait typeWord(std::string const& keys) {
    TypingApp::Typed const typed = typing->type(keys);
    std::string times;
    for (long long us : typed.microseconds) times += (times.empty() ? "" : " ") + std::to_string(us);
    std::printf("[order] \"%s\": each key down in us: %s\n", keys.c_str(), times.c_str());
    std::fflush(stdout);
    std::wstring const sentence = typing->text();
    return typing->waitForCard(sentence, [&] { return source(); },
                               [&](std::wstring const& shown) { return shown == sentence; });
  }

  std::unique_ptr<CompanionRun> companion;
  std::unique_ptr<TypingApp> typing;
  HWND card = nullptr;
};

TEST_F(CardOrderTest, TheCandidatesStayAboveTheCardThatTheyOverlap) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
  RECT const work = monitor.rcWork;
  // A small window at the bottom right of the work area, with its Edit control near its top.
  typing->place({work.right - 640, work.bottom - 100, work.right, work.bottom});
  ASSERT_TRUE(typing->foreground()) << "the typing application did not get the foreground";

  // The first word: the card comes up above every window.
  CardWait const first = typeWord("nihao ");
  ASSERT_TRUE(first.reached) << "the card shows \"" << Utf8(first.seen) << "\"";
  ASSERT_TRUE(IsWindowVisible(card));
  EXPECT_TRUE(GetWindowLongPtrW(card, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(Below(typing->window(), card)) << "the typing application is above the card";
  EXPECT_EQ(Listed(Covering(card)), "nothing") << "what covers the card that came up";
  EXPECT_TRUE(PumpUntil([&] { return cardPainted(); }, seconds(5))) << "the card was not painted";
  Shoot(card, L"order-first-word");

  // The second word: the gloss of the committed word shows for 3 s, over the card. A word whose
  // packet had to be sent again (the channel gave one up) has lost that gloss to the keys that sent
  // it: the next word is typed instead.
  HWND candidates = nullptr;
  for (char const* word : {"xuexi ", "zhongwen ", "pengyou "}) {
    CardWait const next = typeWord(word);
    ASSERT_TRUE(next.reached) << "after \"" << word << "\" the card shows \"" << Utf8(next.seen) << "\"";
    candidates = CandidateWindow(typing->processId());
    if (next.sentAgain == 0 && candidates != nullptr) break;
    std::printf("[order] after \"%s\" (sent again %d times) no candidates are shown; the next word follows\n", word,
                next.sentAgain);
    candidates = nullptr;
  }
  ASSERT_NE(candidates, nullptr) << "no word's gloss was still shown once the card showed the word";
  RECT const candidateRect = WindowRect(candidates);
  RECT const cardRect = WindowRect(card);
  RECT overlap{};
  ASSERT_TRUE(IntersectRect(&overlap, &candidateRect, &cardRect))
      << "the candidates " << Show(candidateRect) << " do not overlap the card " << Show(cardRect);

  EXPECT_TRUE(Below(card, candidates)) << "the card covers the candidates";
  EXPECT_EQ(Listed(Covering(card)), ClassOf(candidates)) << "what covers the card";
  EXPECT_TRUE(Below(typing->window(), card)) << "the typing application is above the card";

  // On the screen: the candidates' bottom border runs across the painted card.
  RECT const edge{overlap.left, candidateRect.bottom - 1, overlap.right, candidateRect.bottom};
  EXPECT_TRUE(PumpUntil([&] { return ScreenShows(edge, GetSysColor(COLOR_WINDOWFRAME)) && cardPainted(); }, seconds(2)))
      << "the screen does not show the candidates' border across the card at " << Show(edge);
  Shoot(card, L"order-second-word");
  Shoot(candidates, L"order-second-word-candidates");
}

}  // namespace
}  // namespace wendrake::testing::system
