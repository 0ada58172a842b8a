// Reading aloud in the real Wendrake.exe, in the desktop prefix at the run's DPI (96 or 144), with the
// stand-in voice (tests/support/voice_standin/) and the loopback cloud service: packets come from
// packet_sender.exe in the foreground, the buttons of the card and the word panel are clicked through
// SendInput, the 朗读 button's caption is read from the screen, the panel's captions through
// WM_GETTEXT, and what reached the voice from the stand-in's log.
// Pictures of each state go to screens/companion_speech/<state>-<dpi>.png.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/toolkit.h"
#include "ime/learning_channel.h"
#include "tests/app/screenshot.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/companion_run.h"
#include "tests/support/gui.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_support.h"
#include "tests/support/voice_standin/voice_tokens.h"

namespace wendrake::app {
namespace {

namespace harness = wendrake::testing;
namespace cloud = wendrake::testing::cloud;
namespace voice = wendrake::testing::voice;
using namespace std::chrono_literals;
using tests::SenderProcess;

constexpr char kStream[] = "00112233445566778899aabbccddeeff";
// The sentence the service knows: "Hello, I am studying English today."
std::string const kKnown =
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xBB\x8A\xE5\xA4\xA9\xE6\x88\x91\xE5\x9C\xA8\xE5\xAD\xA6\xE4\xB9\xA0"
    "\xE8\x8B\xB1\xE8\xAF\xAD\xE3\x80\x82";
constexpr wchar_t kKnownEnglish[] = L"Hello, I am studying English today.";
constexpr char kSpoken[] = "Speak 13 Hello, I am studying English today.";  // 13: async, purge first, not XML
constexpr char kSpokenWord[] = "Speak 13 Hello";
constexpr char kPurge[] = "Purge 13";
constexpr wchar_t kNoVoice[] = L"没有可用的英语语音，请在 Windows 设置中添加英语语音。";

using Voices = std::vector<std::pair<std::wstring, std::wstring>>;  // token name, Language
Voices const kBritishAndUs{{L"Gb", L"809"}, {L"Us", L"409"}};

std::wstring Text(HWND window) { return harness::WindowText(window); }

int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double MillisecondsSince(int64_t start) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(Counter() - start) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

class CompanionSpeechTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud::InstallFixtureIdentity(); }

  void SetUp() override {
    voice::RemoveTestTokens();
    cloud::SetMode("normal");
  }
  void TearDown() override {
    if (companion && companion->window()) {
      EXPECT_EQ(companion->quit(), 0u);
      EXPECT_TRUE(companion->ended(5000));
    }
    companion.reset();
    sender.reset();
    voice::RemoveTestTokens();
    cloud::SetMode("normal");
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_LOG", nullptr);
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", nullptr);
  }

  int s(int dips) const { return MulDiv(dips, dpi, 96); }

  // Wendrake.exe with these voice tokens, whose stand-in speaks `msPerCharacter` a character; cloud
  // learning switched on in its settings window, then the sender in the foreground. The companion
  // chooses its voice once, at its start.
  void start(Voices const& voices, int msPerCharacter) {
    for (auto const& [name, language] : voices) ASSERT_TRUE(voice::AddToken(name, language));
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_LOG", log.c_str());
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", std::to_wstring(msPerCharacter).c_str());
    companion = std::make_unique<harness::CompanionRun>(L"--settings");
    ASSERT_NE(companion->window(), nullptr);
    ASSERT_TRUE(harness::PumpUntil([&] { return IsWindowVisible(companion->window()); }));
    HWND const box = companion->control(L"BUTTON", 100);
    ASSERT_NE(box, nullptr);
    auto const checked = [&] { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; };
    harness::Click(harness::CentreOf(harness::RectIn(box)));
    ASSERT_TRUE(harness::PumpUntil(checked));
    sender = std::make_unique<SenderProcess>(L"");
    ASSERT_TRUE(sender->takeForeground());
    card = FindWindowW(L"WendrakeLearningPanelV1", nullptr);
    ASSERT_NE(card, nullptr);
  }


  HWND button(int id) const { return GetDlgItem(card, id); }
  HWND panelButton(int id) const { return GetDlgItem(panel, id); }
  HWND translationField() const { return GetDlgItem(card, 208); }
  HWND noteField() const { return GetDlgItem(card, 209); }

  // One sentence packet from the sender; the QueryPerformanceCounter value just before it was sent.
  int64_t send(std::string const& text) {
    std::string const answer = sender->command("send " + tests::Hex(ime::Packet("sentence", kStream, ++generation,
                                                                                  text, 120, 240)));
    EXPECT_EQ(answer.rfind("handled ", 0), 0u) << answer;
    return answer.rfind("handled ", 0) == 0 ? std::stoll(answer.substr(8)) : Counter();
  }

  // A new round of the known sentence from the sender, translated by the service in `mode` after a
  // click on 翻译.
  void translatedRound(std::string const& mode = "normal") {
    ASSERT_TRUE(sender->takeForeground());
    send(kKnown);
    HWND const translate = button(200);
    // The sender returns once the packet is written; the card has taken it when the old translation is gone.
    ASSERT_TRUE(harness::PumpUntil([&] {
      return IsWindowVisible(card) && IsWindowVisible(translate) && IsWindowEnabled(translate) &&
             Text(translationField()).empty();
    })) << "no card for the packet";
    cloud::SetMode(mode);
    click(translate);
    bool const translated = harness::PumpUntil([&] { return !Text(translationField()).empty(); }, 20s);
    cloud::SetMode("normal");
    ASSERT_TRUE(translated) << "note: " << ::testing::PrintToString(Text(noteField()));
    ASSERT_TRUE(harness::PumpUntil([&] { return IsWindowEnabled(button(211)); }));
  }

  // A click on a card button; the card never takes the foreground from the sender.
  void click(HWND control) {
    harness::Click(harness::CentreOf(harness::RectIn(control)));
    harness::PumpFor(50ms);
    EXPECT_TRUE(sender->ownsForeground()) << "a click on " << GetDlgCtrlID(control);
  }
  // A click whose release, which runs the command, happens at the returned counter value.
  int64_t timedClick(HWND control) {
    POINT const centre = harness::CentreOf(harness::RectIn(control));
    harness::MoveMouse(centre);
    harness::MouseButton(true, centre);
    int64_t const at = Counter();
    harness::MouseButton(false, centre);
    return at;
  }
  // Opens the word panel with a click on a character of the translation, and waits until it is laid
  // out at its 420 x 420 DIPs (it is shown first) with its read button usable.
  void openPanel(int character) {
    harness::Click(harness::CharacterPoint(translationField(), character));
    panel = FindWindowW(L"WendrakeWordPanelV1", nullptr);
    ASSERT_TRUE(harness::PumpUntil([&] {
      RECT const outer = harness::RectIn(panel);
      return IsWindowVisible(panel) && outer.right - outer.left == s(420) && outer.bottom - outer.top == s(420) &&
             harness::RectIn(panelButton(220), panel).bottom == s(420) - s(18) && IsWindowEnabled(panelButton(220));
    })) << "no panel";
    EXPECT_TRUE(sender->ownsForeground()) << "a click on the translation";
  }
  // The panel's note: the lowest of its three edits.
  HWND panelNote() const {
    HWND lowest = nullptr;
    for (HWND edit = FindWindowExW(panel, nullptr, L"Edit", nullptr); edit;
         edit = FindWindowExW(panel, edit, L"Edit", nullptr)) {
      if (!lowest || harness::RectIn(edit).top > harness::RectIn(lowest).top) lowest = edit;
    }
    return lowest;
  }

  // Moves the mouse off the card, so that no button of it is drawn as under the mouse.
  void leave() {
    RECT const rect = harness::RectIn(card);
    harness::MoveMouse({rect.left - s(40), rect.top - s(40)});
    harness::PumpFor(50ms);
  }

  // The caption of a card button as the screen shows it: the pixels inside its rounded corners.
  std::vector<uint32_t> caption(HWND control) const {
    RECT rect = harness::RectIn(control);
    InflateRect(&rect, -s(6), -2);
    return tests::ScreenPixels(rect);
  }
  // The button's fill, a little inside its left edge.
  COLORREF fill(HWND control) const {
    RECT const rect = harness::RectIn(control);
    return harness::ScreenPixel({rect.left + s(4), (rect.top + rect.bottom) / 2});
  }

  std::vector<std::string> calls() const { return voice::ReadLog(log); }
  size_t count(std::string const& line) const {
    std::vector<std::string> const all = calls();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Presses 朗读 and waits until the translation reaches the voice; the index of its Speak line.
  size_t read() {
    size_t const before = count(kSpoken);
    click(button(211));
    size_t at = 0;
    bool const spoken = harness::PumpUntil([&] {
      std::vector<std::string> const all = calls();
      for (size_t i = all.size(); i-- > 0;) {
        if (all[i] != kSpoken) continue;
        at = i;
        return static_cast<size_t>(std::count(all.begin(), all.end(), kSpoken)) > before;
      }
      return false;
    });
    EXPECT_TRUE(spoken) << "the reading did not start";
    return at;
  }

  void shoot(std::wstring const& state) {
    harness::PumpFor(150ms);
    EXPECT_TRUE(tests::SaveScreenshot(card, L"companion_speech", state, dpi)) << state.size();
  }

  UINT dpi = harness::TestDpi();
  harness::ScratchFolder scratch{L"companion-speech"};
  std::wstring const log = scratch / L"voice.log";
  std::unique_ptr<harness::CompanionRun> companion;
  std::unique_ptr<SenderProcess> sender;
  HWND card = nullptr;
  HWND panel = nullptr;
  uint64_t generation = 0;
};

TEST_F(CompanionSpeechTest, ReadAloudSpeaksTheTranslationAndTheButtonShowsIt) {
  ASSERT_NO_FATAL_FAILURE(start(kBritishAndUs, 60));
  ASSERT_NO_FATAL_FAILURE(translatedRound());
  EXPECT_EQ(Text(translationField()), kKnownEnglish);
  HWND const readButton = button(211);
  leave();
  ASSERT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint; }));
  std::vector<uint32_t> const idle = caption(readButton);
  ASSERT_FALSE(idle.empty());
  shoot(L"translated");

  size_t const spokenAt = read();
  // The US voice, at rate -1 and full volume; the voice is purged before every reading.
  std::vector<std::string> const log = calls();
  ASSERT_GT(log.size(), spokenAt);
  ASSERT_GE(spokenAt, 4u);
  EXPECT_TRUE(log[0].starts_with("SetVoice ") && log[0].ends_with("WendrakeTestUs")) << log[0];
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 3),
            (std::vector<std::string>{"SetRate -1", "SetVolume 100"}));
  EXPECT_EQ(log[spokenAt - 1], kPurge);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](std::string const& line) { return line.starts_with("Speak"); }), 1);
  EXPECT_TRUE(sender->ownsForeground());

  // While it plays, the caption reads 停止 on the plain fill; the control's own text stays 朗读.
  leave();
  EXPECT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint && caption(readButton) != idle; }))
      << "the caption did not change while reading";
  EXPECT_EQ(Text(readButton), L"朗读");
  shoot(L"reading");

  // The voice finishes (35 characters, 60 ms each): the caption is 朗读 again.
  EXPECT_TRUE(harness::PumpUntil([&] { return count("GetStatus done") > 0; }, 10s));
  EXPECT_TRUE(harness::PumpUntil([&] { return caption(readButton) == idle; }))
      << "the caption did not return after the reading";
  shoot(L"read");
}

// Each way a reading ends early: the purge reaches the voice at the speech thread's next poll, long
// before the voice would have finished (100 ms a character, 3.5 s in all). The printed figure is the
// measure; the bound leaves room for a loaded machine holding a thread back.
TEST_F(CompanionSpeechTest, AReadingStopsSoonAfterItsEnd) {
  ASSERT_NO_FATAL_FAILURE(start(kBritishAndUs, 100));
  SenderProcess other(L"");  // another application, to take the foreground
  // Its new window may be activated a moment after it starts; taking the foreground here settles that
  // before the rounds need the sender in front.
  ASSERT_EQ(other.command("foreground"), "foreground 1");
  struct Stop {
    char const* name;
    std::function<int64_t()> stop;  // the counter value at which the stop happened
  };
  Stop const stops[] = {
      {"second press", [&] { return timedClick(button(211)); }},
      {"collapse", [&] { return timedClick(button(205)); }},
      {"new packet", [&] { return send(kKnown); }},
      {"foreground lost",
       [&] {
         int64_t const at = Counter();
         EXPECT_EQ(other.command("foreground"), "foreground 1");
         return at;
       }},
  };
  for (size_t round = 0; round < std::size(stops); ++round) {
    Stop const& stop = stops[round];
    SCOPED_TRACE(stop.name);
    ASSERT_NO_FATAL_FAILURE(translatedRound());
    HWND const readButton = button(211);
    leave();
    ASSERT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint; }));
    std::vector<uint32_t> const idle = caption(readButton);
    size_t const spokenAt = read();
    harness::PumpFor(200ms);  // well into the reading
    int64_t const stoppedAt = stop.stop();
    // Read without pumping, every millisecond: this thread has no window that needs its messages.
    double took = -1;
    while (took < 0 && MillisecondsSince(stoppedAt) < 5000) {
      std::vector<std::string> const log = calls();
      if (std::find(log.begin() + static_cast<ptrdiff_t>(spokenAt), log.end(), kPurge) != log.end()) {
        took = MillisecondsSince(stoppedAt);
      } else {
        Sleep(1);
      }
    }
    ASSERT_GE(took, 0.0) << "the reading was not stopped";
    std::vector<std::string> const log = calls();
    auto const purge = std::find(log.begin() + static_cast<ptrdiff_t>(spokenAt), log.end(), kPurge);
    EXPECT_EQ(std::find(log.begin() + static_cast<ptrdiff_t>(spokenAt), purge, "GetStatus done"), purge)
        << "the voice had finished by itself";
    EXPECT_LT(took, 1000.0);
    std::printf("[ stop ] %s: voice purged %.1f ms after the stop\n", stop.name, took);
    RecordProperty(std::string("stop_ms_") + stop.name, std::to_string(took));
    if (std::string(stop.name) == "second press") {
      leave();
      EXPECT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint && caption(readButton) == idle; }))
          << "the caption did not return";
    }
    if (std::string(stop.name) == "collapse") {
      EXPECT_TRUE(harness::PumpUntil([&] { return IsWindowVisible(button(213)); }));
      shoot(L"collapsed");
    }
    harness::PumpFor(200ms);
    EXPECT_EQ(count(kSpoken), round + 1) << "a stopped reading started again";
  }
}

TEST_F(CompanionSpeechTest, WithoutAnEnglishVoiceTheNoteSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start({{L"Zh", L"804"}}, 60));
  ASSERT_NO_FATAL_FAILURE(translatedRound());
  HWND const readButton = button(211);
  leave();
  ASSERT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint; }));
  std::vector<uint32_t> const idle = caption(readButton);
  click(readButton);
  EXPECT_TRUE(harness::PumpUntil([&] { return Text(noteField()) == kNoVoice; })) << "no message on the note";
  leave();
  EXPECT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint && caption(readButton) == idle; }))
      << "the caption did not return";
  shoot(L"no-voice");

  // With the word panel open the message goes to the panel's note; the card's note keeps its text.
  ASSERT_NO_FATAL_FAILURE(translatedRound());
  std::wstring const cardNote = Text(noteField());
  ASSERT_NE(cardNote, kNoVoice);
  ASSERT_NO_FATAL_FAILURE(openPanel(1));  // "Hello"
  click(panelButton(220));
  EXPECT_TRUE(harness::PumpUntil([&] { return Text(panelNote()) == kNoVoice; })) << "no message on the panel's note";
  EXPECT_TRUE(harness::PumpUntil([&] { return Text(panelButton(220)) == L"读单词"; }));
  EXPECT_EQ(Text(noteField()), cardNote);
  EXPECT_TRUE(IsWindowVisible(panel));

  std::vector<std::string> const log = calls();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](std::string const& line) {
    return line.starts_with("Speak") || line.starts_with("SetVoice");
  })) << log.size();
}

// The word panel's 读单词 and 读整句: each gives the voice exactly its text and reads 停止朗读 while it
// plays, a second press stops the reading, 读单词 during 读整句 switches to the word, a reading read to
// its end gives both captions back, and 关闭 stops the reading.
TEST_F(CompanionSpeechTest, ThePanelReadsTheWordOrItsSentence) {
  ASSERT_NO_FATAL_FAILURE(start(kBritishAndUs, 200));  // the word takes 1 s, the sentence 7 s
  ASSERT_NO_FATAL_FAILURE(translatedRound());
  ASSERT_NO_FATAL_FAILURE(openPanel(1));  // "Hello"
  HWND const word = panelButton(220);
  HWND const sentence = panelButton(221);
  EXPECT_EQ(Text(word), L"读单词");
  EXPECT_EQ(Text(sentence), L"读整句");
  // What reached the voice since line `from` of its log, its status queries left out.
  auto const since = [&](size_t from) {
    std::vector<std::string> lines = calls();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(from, lines.size())));
    std::erase_if(lines, [](std::string const& line) { return line.starts_with("GetStatus"); });
    return lines;
  };
  struct Press {
    char const* name;
    HWND button;
    bool afterTheEnd;                // pressed once the reading before has ended by itself
    std::vector<std::string> voice;  // what the press gives the voice
    wchar_t const* wordCaption;
    wchar_t const* sentenceCaption;
  };
  Press const presses[] = {
      {"the word", word, false, {kPurge, kSpokenWord}, L"停止朗读", L"读整句"},
      {"the word again", word, false, {kPurge}, L"读单词", L"读整句"},
      {"the sentence", sentence, false, {kPurge, kSpoken}, L"读单词", L"停止朗读"},
      {"the word during the sentence", word, false, {kPurge, kSpokenWord}, L"停止朗读", L"读整句"},
      {"the sentence once the word was read", sentence, true, {kPurge, kSpoken}, L"读单词", L"停止朗读"},
      {"关闭 during the sentence", panelButton(223), false, {kPurge}, L"读单词", L"读整句"},
  };
  for (auto const& press : presses) {
    SCOPED_TRACE(press.name);
    if (press.afterTheEnd) {
      EXPECT_TRUE(harness::PumpUntil([&] { return count("GetStatus done") > 0; }, 10s));
      EXPECT_TRUE(harness::PumpUntil([&] { return Text(word) == L"读单词" && Text(sentence) == L"读整句"; }))
          << "the captions did not return after the reading";
    }
    size_t const before = calls().size();
    click(press.button);
    EXPECT_TRUE(harness::PumpUntil([&] { return since(before) == press.voice; }))
        << ::testing::PrintToString(since(before));
    // Still so a while later: a reading goes on and the captions say so.
    harness::PumpFor(300ms);
    EXPECT_EQ(since(before), press.voice);
    EXPECT_EQ(Text(word), press.wordCaption);
    EXPECT_EQ(Text(sentence), press.sentenceCaption);
  }
  EXPECT_FALSE(IsWindowVisible(panel));
  EXPECT_TRUE(sender->ownsForeground());
}

// A translation of 5000 letters is more than the voice is given, so the button never claims a
// reading.
TEST_F(CompanionSpeechTest, A5000LetterTranslationIsNotReadAndTheButtonStaysIdle) {
  ASSERT_NO_FATAL_FAILURE(start(kBritishAndUs, 60));
  ASSERT_NO_FATAL_FAILURE(translatedRound("long:5000"));
  EXPECT_EQ(Text(translationField()).size(), 5000u);
  HWND const readButton = button(211);
  leave();
  ASSERT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint; }));
  std::vector<uint32_t> const idle = caption(readButton);
  click(readButton);
  harness::PumpFor(500ms);
  leave();
  EXPECT_TRUE(harness::PumpUntil([&] { return fill(readButton) == detail::kTint; }));
  EXPECT_TRUE(caption(readButton) == idle) << "the caption changed";
  std::vector<std::string> const log = calls();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](std::string const& line) { return line.starts_with("Speak"); }));
  EXPECT_TRUE(sender->ownsForeground());
  shoot(L"long-not-read");
}

}  // namespace
}  // namespace wendrake::app
