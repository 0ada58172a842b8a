// Typing through the in-memory TSF host with the shipped rime.dll, the shipped schema and the
// real glossary: the document, the eaten answers, every learning packet and the candidate window.
// Every test runs in three applications: a full text store in both models of anchors the host has (a
// composition range whose end follows text written at it, and ranges with backward gravity at both
// ends), and a program without a text store of its own, whose transitory context hands committed text
// to the application at once; there the rows that move the caret or write into the context are left
// out, since such a context shows neither.
//
// The keys depend on the keyboard layout; under Wine it is US English (0x0409), which the first test
// checks: MapVirtualKeyW gives VK_LSHIFT for scan code 0x2A and VK_RSHIFT for 0x36, and ToUnicodeEx
// gives the US characters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <cwctype>
#include <vector>

#include "ime/candidate_window_detail.h"
#include "ime/learning_channel.h"
#include "ime/module.h"
#include "ime/text_service.h"
#include "tests/support/failing_new.h"
#include "tests/support/test_pipe_server.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::ime::ComPtr;
using wendrake::ime::TextService;
using wendrake::ime::Wide;
using wendrake::test::TsfHost;

constexpr LONG kLeftShiftScan = 0x2A;
constexpr LONG kRightShiftScan = 0x36;

// lParam of a Shift key event as the keyboard driver sends it.
LPARAM ShiftDownParam(LONG scan, bool repeat) { return 1 | (scan << 16) | (repeat ? (1 << 30) : 0); }
LPARAM ShiftUpParam(LONG scan) { return static_cast<LPARAM>(1 | (scan << 16) | (1u << 30) | (1u << 31)); }

struct Sent {
  std::string type;
  std::string text;
  long x = 0;
  long y = 0;
};

// One field of a packet: a string without escapes (the tests send none) or a number.
std::string Field(std::string const& packet, std::string const& name) {
  std::string const key = "\"" + name + "\":";
  size_t at = packet.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (packet[at] == '"') return packet.substr(at + 1, packet.find('"', at + 1) - at - 1);
  return packet.substr(at, packet.find_first_of(",}", at) - at);
}

Sent Parse(std::string const& packet) {
  return {Field(packet, "type"), Field(packet, "text"), std::atol(Field(packet, "x").c_str()),
          std::atol(Field(packet, "y").c_str())};
}

void SetKeys(std::initializer_list<int> keys, BYTE value) {
  BYTE state[256] = {};
  GetKeyboardState(state);
  for (int vk : keys) state[vk] = value;
  SetKeyboardState(state);
}

void ClearKeyboard() {
  BYTE state[256] = {};
  SetKeyboardState(state);
}

struct Application {
  char const* name;
  bool backwardGravity;
  bool transitory;
};

// Public: the scenario tables reach the fixture through a reference.
class TypingTest : public ::testing::TestWithParam<Application> {
 public:
  void SetUp() override {
    ClearKeyboard();
    ASSERT_TRUE(companion.serving());
    Start();
  }

  void TearDown() override {
    Stop();
    ClearKeyboard();
    EXPECT_EQ(wendrake::ime::g_objects.load(), 0) << "text service or edit session leaked";
    EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK) << "a learning-channel thread outlived its service";
  }

  // A fresh application and service; the service's channel records every packet and delivers to
  // this test's pipe server.
  void Start(wendrake::test::HostOptions options = {}) {
    options.backwardGravity = GetParam().backwardGravity;
    options.transitory = GetParam().transitory;
    host = std::make_unique<TsfHost>(options);
    ASSERT_EQ(host->activate(), S_OK);
    ASSERT_TRUE(service().EngineUsable()) << "rime.dll and Resources\\rime belong beside the test";
    wendrake::ime::detail::ChannelSeams seams;
    seams.pipeName = pipeName;
    seams.onSend = [this](std::string const& packet) { packets.push_back(packet); };
    service().channel = std::make_unique<wendrake::ime::LearningChannel>(std::move(seams));
    packets.clear();
  }

  void Stop() {
    if (!host) return;
    auto ledger = host->ledger;
    host.reset();
    EXPECT_EQ(ledger->live, 0) << "fake TSF objects still referenced after teardown";
  }

  void Restart(wendrake::test::HostOptions options = {}) {
    Stop();
    ClearKeyboard();
    Start(options);
  }

  TextService& service() { return *host->service(); }
  // What the application shows.
  std::wstring document() { return host->text(); }
  bool Transitory() const { return GetParam().transitory; }

  // Types keys one by one: letters, digits and space; returns the eaten answers of the key downs.
  std::vector<bool> Type(std::string const& keys) {
    std::vector<bool> eaten;
    for (char c : keys) {
      UINT vk = c == ' ' ? VK_SPACE : static_cast<UINT>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      eaten.push_back(host->keyDown(vk));
      host->keyUp(vk);
    }
    return eaten;
  }
  bool Press(UINT vk) {
    bool eaten = host->keyDown(vk);
    host->keyUp(vk);
    return eaten;
  }

  // A Shift key goes down (VK_SHIFT with the side's scan code, both key states set) or up.
  bool ShiftDown(int side, bool repeat = false) {
    SetKeys({side}, 0x80);
    return host->keyDown(VK_SHIFT, ShiftDownParam(side == VK_LSHIFT ? kLeftShiftScan : kRightShiftScan, repeat));
  }
  void ShiftUp(int side) {
    SetKeys({side}, 0);
    host->keyUp(VK_SHIFT, ShiftUpParam(side == VK_LSHIFT ? kLeftShiftScan : kRightShiftScan));
    // The other Shift may still be down.
    SetKeys({VK_SHIFT}, (GetKeyState(VK_LSHIFT) & 0x8000) || (GetKeyState(VK_RSHIFT) & 0x8000) ? 0x80 : 0);
  }
  void TapShift(int side = VK_LSHIFT) {
    ShiftDown(side);
    ShiftUp(side);
  }
  // A letter with a Shift key held.
  bool ShiftLetter(char letter) {
    ShiftDown(VK_LSHIFT);
    bool eaten = Press(static_cast<UINT>(letter));
    ShiftUp(VK_LSHIFT);
    return eaten;
  }

  std::vector<Sent> Since(size_t mark) {
    std::vector<Sent> sent;
    for (size_t i = mark; i < packets.size(); ++i) sent.push_back(Parse(packets[i]));
    return sent;
  }
  Sent Last() { return packets.empty() ? Sent{} : Parse(packets.back()); }

  // Whether the pipe server has read the newest packet.
  bool Delivered() {
    for (int i = 0; i < 500; ++i) {
      auto received = companion.messages();
      if (!received.empty() && !packets.empty() && received.back() == packets.back()) return true;
      Sleep(10);
    }
    return false;
  }

  bool WindowShown() { return service().window.validWindow() && IsWindowVisible(service().window.hwnd); }

  bool Tracking() {
    TextService& s = service();
    return s.sentenceActive || s.sentenceRange || s.caretRange || s.composition || !s.sentence.text.empty();
  }

  // `text` written at the selection by the service's own session, tracked as the sentence, the
  // caret after it: what a long run of commits leaves.
  void Track(std::wstring const& text) {
    TextService& s = service();
    HRESULT result = s.Request(s.context.get(), wendrake::ime::kSyncReadWrite, [&](TfEditCookie ec) -> HRESULT {
      ComPtr<ITfInsertAtSelection> insert;
      ComPtr<ITfRange> range;
      if (FAILED(s.context.query(insert)) ||
          FAILED(insert->InsertTextAtSelection(ec, TF_IAS_QUERYONLY, nullptr, 0, range.put())) ||
          FAILED(range->SetText(ec, 0, text.data(), static_cast<LONG>(text.size()))))
        return E_FAIL;
      s.Confirm(ec, range.get(), wendrake::ime::Utf8(text), false);
      return s.Position(ec, range.get());
    }, true);
    ASSERT_EQ(result, S_OK);
    ASSERT_TRUE(s.sentenceActive);
  }

  std::wstring const pipeName = wendrake::tests::UniquePipeName(L"typing");
  wendrake::tests::TestPipeServer companion{pipeName};
  std::vector<std::string> packets;
  std::unique_ptr<TsfHost> host;
};

TEST(KeyboardLayout, WineGivesTheUsLayoutThatTheseTestsAssume) {
  EXPECT_EQ(LOWORD(reinterpret_cast<uintptr_t>(GetKeyboardLayout(0))), 0x0409);
  EXPECT_EQ(MapVirtualKeyW(kLeftShiftScan, MAPVK_VSC_TO_VK_EX), static_cast<UINT>(VK_LSHIFT));
  EXPECT_EQ(MapVirtualKeyW(kRightShiftScan, MAPVK_VSC_TO_VK_EX), static_cast<UINT>(VK_RSHIFT));
  BYTE state[256] = {};
  wchar_t typed[4] = {};
  auto character = [&](UINT vk) {
    int count = ToUnicodeEx(vk, MapVirtualKeyW(vk, MAPVK_VK_TO_VSC), state, typed, 4, 4, GetKeyboardLayout(0));
    return count == 1 ? typed[0] : L'\0';
  };
  EXPECT_EQ(character('A'), L'a');
  EXPECT_EQ(character(VK_OEM_3), L'`');
  state[VK_SHIFT] = 0x80;
  EXPECT_EQ(character('A'), L'A');
  EXPECT_EQ(character('1'), L'!');
  EXPECT_EQ(character(VK_OEM_7), L'"');
}

// Composition and commits

TEST_P(TypingTest, NihaoAndSpaceCommitTheWordAsATrackedSentenceAndShowItsGloss) {
  EXPECT_EQ(Type("nihao"), std::vector<bool>(5, true));
  EXPECT_EQ(document(), L"ni hao");
  ASSERT_TRUE(service().composition);
  EXPECT_EQ(service().compositionText, L"ni hao");
  ASSERT_TRUE(WindowShown());
  EXPECT_EQ(service().window.header.rfind(L"ni hao", 0), 0u) << "the preedit heads the candidates";
  ASSERT_FALSE(service().window.lines.empty());
  EXPECT_LE(service().window.lines.size(), 5u);
  EXPECT_EQ(service().window.lines[0].text, L"1  你好");
  EXPECT_FALSE(service().window.lines[0].gloss.empty());
  for (Sent const& sent : Since(0)) {
    EXPECT_EQ(sent.type, "preedit");
    EXPECT_EQ(sent.text, "") << "the pinyin itself never leaves";
  }
  size_t const mark = packets.size();

  EXPECT_TRUE(Press(VK_SPACE));
  EXPECT_EQ(document(), L"你好");
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(service().sentenceActive);
  EXPECT_EQ(service().sentence.text, "你好");
  auto sent = Since(mark);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "preedit");
  EXPECT_EQ(sent[1].type, "sentence");
  EXPECT_EQ(sent[1].text, "你好");
  // The host lays text out 10 pixels a unit from x = 100, on a line from y = 200 to 220.
  EXPECT_EQ(sent[1].x, 120);
  EXPECT_EQ(sent[1].y, 220);

  ASSERT_TRUE(WindowShown());
  ASSERT_EQ(service().window.lines.size(), 1u);
  EXPECT_EQ(service().window.lines[0].text, L"你好");
  EXPECT_FALSE(service().window.lines[0].gloss.empty());
  EXPECT_EQ(service().window.header.rfind(L"本次上屏", 0), 0u);
  EXPECT_TRUE(Delivered());
}

TEST_P(TypingTest, ASecondCommitExtendsTheRunAndOneAfterTheCaretMovedStartsANewSentence) {
  Type("nihao ");
  EXPECT_EQ(Type("shijie "), std::vector<bool>(7, true));
  EXPECT_EQ(document(), L"你好世界");
  EXPECT_EQ(service().sentence.text, "你好世界");
  EXPECT_EQ(Last().type, "sentence");
  EXPECT_EQ(Last().text, "你好世界");

  if (Transitory()) return;  // the caret moves in the application's own text, which its context does not show
  host->select(0, 0);
  EXPECT_FALSE(Tracking());
  EXPECT_EQ(Last().type, "reset");
  Type("nihao ");
  EXPECT_EQ(document(), L"你好你好世界");
  EXPECT_EQ(service().sentence.text, "你好");
  EXPECT_EQ(Last().type, "sentence");
  EXPECT_EQ(Last().text, "你好");
}

TEST_P(TypingTest, ACommitWithoutHanStartsNoSentenceAndSendsReset) {
  Type("nihao");
  size_t const mark = packets.size();
  EXPECT_TRUE(Press(VK_RETURN));  // Rime commits the letters as typed
  EXPECT_EQ(document(), L"nihao");
  EXPECT_FALSE(service().sentenceActive);
  EXPECT_FALSE(service().sentenceRange);
  EXPECT_TRUE(service().sentence.text.empty());
  EXPECT_FALSE(service().composition);
  auto sent = Since(mark);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, "preedit");
  EXPECT_EQ(sent[1].type, "reset") << "from Confirm";
  EXPECT_EQ(sent[2].type, "reset");
  // What follows is not tracked either.
  Type("nihao ");
  EXPECT_EQ(document(), L"nihao你好");
  EXPECT_EQ(service().sentence.text, "你好");
}

TEST_P(TypingTest, ADigitThatRimeIgnoresIsCommittedAsALiteralAndJoinsTheRun) {
  Type("nihao ");
  EXPECT_TRUE(Press('1'));
  EXPECT_EQ(document(), L"你好1");
  EXPECT_EQ(service().sentence.text, "你好1");
  EXPECT_EQ(Last().type, "sentence");
  EXPECT_EQ(Last().text, "你好1");
}

// The system tests send a run's sentence again this way when the card missed its last packet.
TEST_P(TypingTest, ALetterAndBackspaceAtTheEndOfTheRunSendTheSameSentenceAgain) {
  Type("nihao 1");
  size_t const mark = packets.size();
  Type("a");
  EXPECT_TRUE(Press(VK_BACK));
  EXPECT_EQ(document(), L"你好1");
  EXPECT_EQ(service().sentence.text, "你好1");
  EXPECT_GT(packets.size(), mark);
  EXPECT_EQ(Last().type, "sentence");
  EXPECT_EQ(Last().text, "你好1");
}

TEST_P(TypingTest, BackspaceOnTheLastLetterLeavesTheDocumentAsItWas) {
  host->type(L"ab");
  Type("n");
  EXPECT_EQ(document(), L"abn");
  EXPECT_TRUE(Press(VK_BACK));
  EXPECT_EQ(document(), L"ab");
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  EXPECT_FALSE(WindowShown());
  EXPECT_EQ(Last().type, "reset");
}

TEST_P(TypingTest, EnglishLettersAtTheEndOfTheRunJoinTheSentenceAndElsewhereReachTheApplication) {
  Type("nihao ");
  TapShift();
  ASSERT_TRUE(service().englishMode);
  EXPECT_EQ(service().sentence.text, "你好") << "the sentence is kept across the switch";
  EXPECT_EQ(Last().type, "sentence");

  size_t const mark = packets.size();
  EXPECT_EQ(Type("ok"), std::vector<bool>(2, true));
  EXPECT_EQ(document(), L"你好ok");
  EXPECT_EQ(service().sentence.text, "你好ok");
  auto sent = Since(mark);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].type, "preedit");
  EXPECT_EQ(sent[1].type, "sentence");
  EXPECT_EQ(sent[1].text, "你好o");
  EXPECT_EQ(sent[3].text, "你好ok");

  if (Transitory()) return;  // the caret moves in the application's own text
  // Nothing tracked: the letter is not even looked at and the application types it.
  host->select(0, 0);
  ASSERT_FALSE(Tracking());
  size_t const quiet = packets.size();
  BOOL eaten = TRUE;
  EXPECT_EQ(host->threadMgr()->keySink->OnTestKeyDown(host->context(), 'A', 1 | (0x1E << 16), &eaten), S_OK);
  EXPECT_FALSE(eaten);
  EXPECT_EQ(packets.size(), quiet) << "the key itself sends nothing";
  EXPECT_FALSE(Press('A'));
  EXPECT_EQ(document(), L"a你好ok");
}

TEST_P(TypingTest, ACommitPassingTheLimitDropsTheSentence) {
  struct Case {
    size_t tracked;
    bool kept;
  };
  // The commit 你好 is 6 bytes: 4090 + 6 fills the 4096 bytes, 4091 + 6 passes them.
  for (Case c : {Case{4090, true}, Case{4091, false}}) {
    SCOPED_TRACE(c.tracked);
    Restart();
    std::wstring run(c.tracked / 3, L'中');
    run.append(c.tracked % 3, L'a');
    Track(run);
    ASSERT_EQ(service().sentence.text.size(), c.tracked);
    Type("nihao ");
    EXPECT_EQ(document(), run + L"你好");
    EXPECT_EQ(service().sentenceActive, c.kept);
    EXPECT_EQ(service().sentence.text.size(), c.kept ? 4096u : 0u);
    EXPECT_EQ(Last().type, c.kept ? "sentence" : "reset");
  }
}

TEST_P(TypingTest, ShiftAndALetterWhileComposingWriteTheRawSpelling) {
  struct Case {
    bool afterRun;
    std::wstring document;
    bool eaten;
    char const* last;
  };
  Case const cases[] = {
      {false, L"niA", false, "reset"},   // the application types the upper-case letter
      {true, L"你好niA", true, "sentence"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.afterRun);
    Restart();
    if (c.afterRun) Type("nihao ");
    Type("ni");
    EXPECT_EQ(ShiftLetter('A'), c.eaten);
    EXPECT_EQ(document(), c.document);
    EXPECT_FALSE(service().composition);
    EXPECT_TRUE(host->context()->compositions().empty());
    EXPECT_FALSE(service().englishMode);
    EXPECT_EQ(Last().type, c.last);
    if (c.afterRun) {
      EXPECT_EQ(service().sentence.text, "你好niA");
      EXPECT_EQ(Last().text, "你好niA");
    }
  }
}

// The Shift tap

TEST_P(TypingTest, ShiftTapsToggleOnlyWhenCleanAndQuick) {
  struct Case {
    char const* name;
    std::function<void(TypingTest&)> arrange;
    std::function<void(TypingTest&)> tap;
    bool toggles;
    bool textStore = false;  // the row selects text in the context, which a transitory one does not hold
  };
  auto plainTap = [](TypingTest& t) { t.TapShift(); };
  Case const cases[] = {
      {"the left Shift", [](TypingTest&) {}, plainTap, true},
      {"the right Shift", [](TypingTest&) {}, [](TypingTest& t) { t.TapShift(VK_RSHIFT); }, true},
      {"after a commit", [](TypingTest& t) { t.Type("nihao "); }, plainTap, true},
      {"released within 600 ms",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT);
         t.service().shiftDownTick -= 550;
         t.ShiftUp(VK_LSHIFT);
       },
       true},
      {"released after 601 ms",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT);
         t.service().shiftDownTick -= 601;
         t.ShiftUp(VK_LSHIFT);
       },
       false},
      {"held until it repeats",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT);
         t.ShiftDown(VK_LSHIFT, true);
         t.ShiftUp(VK_LSHIFT);
       },
       false},
      {"a first press that is already a repeat",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT, true);
         t.ShiftUp(VK_LSHIFT);
       },
       false},
      {"left down, right down, both up",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT);
         t.ShiftDown(VK_RSHIFT);
         t.ShiftUp(VK_LSHIFT);
         t.ShiftUp(VK_RSHIFT);
       },
       false},
      {"a mouse button held", [](TypingTest&) { SetKeys({VK_LBUTTON}, 0x80); }, plainTap, false},
      {"Ctrl held", [](TypingTest&) { SetKeys({VK_CONTROL, VK_LCONTROL}, 0x80); }, plainTap, false},
      {"Shift+A",
       [](TypingTest&) {},
       [](TypingTest& t) {
         t.ShiftDown(VK_LSHIFT);
         EXPECT_FALSE(t.Press('A'));
         t.ShiftUp(VK_LSHIFT);
         EXPECT_EQ(t.document(), L"A") << "the application types the upper-case letter";
       },
       false},
      {"a selection of two characters",
       [](TypingTest& t) {
         t.host->type(L"abc");
         t.host->select(0, 2);
       },
       plainTap, false, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.textStore && Transitory()) continue;
    Restart();
    c.arrange(*this);
    c.tap(*this);
    EXPECT_EQ(service().englishMode, c.toggles);
    EXPECT_FALSE(service().pendingShiftKey);
    EXPECT_FALSE(service().shiftSnapshot);
    if (c.toggles) {
      ASSERT_TRUE(WindowShown());
      EXPECT_EQ(service().window.header, L"English · 英文输入");
      EXPECT_TRUE(service().window.lines.empty());
      // A second tap switches back.
      TapShift();
      EXPECT_FALSE(service().englishMode);
      EXPECT_EQ(service().window.header, L"中文 · 拼音输入");
    }
    ClearKeyboard();
  }
}

TEST_P(TypingTest, AShiftTapOnASelectionOrInAPasswordFieldCancelsWhatWasTracked) {
  if (!Transitory()) {
    // The selection is made without telling the service, so only the tap itself can notice it.
    Type("nihao ");
    host->context()->document->selectionStart.pos = 0;
    TapShift();
    EXPECT_FALSE(service().englishMode);
    EXPECT_FALSE(Tracking());
    EXPECT_EQ(Last().type, "reset");
    Restart();
  }

  Type("ni");
  host->recreateEdit(L"Edit", ES_PASSWORD);
  ASSERT_TRUE(service().composition);
  size_t const mark = packets.size();
  TapShift();
  EXPECT_FALSE(service().englishMode);
  EXPECT_FALSE(Tracking());
  ASSERT_GT(packets.size(), mark);
  EXPECT_EQ(Last().type, "reset");
}

TEST_P(TypingTest, ATapWhileComposingWritesTheRawLettersThenSwitchesToEnglish) {
  host->type(L"ab");
  Type("nihao");
  EXPECT_EQ(document(), L"abni hao");
  TapShift();
  EXPECT_TRUE(service().englishMode);
  EXPECT_EQ(document(), L"abnihao");
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  ASSERT_TRUE(WindowShown());
  EXPECT_EQ(service().window.header, L"English · 英文输入");
  // The transitory context holds only the letters, not the "ab" before them.
  EXPECT_EQ(service().lastCaretRect.left, 100 + 10 * (Transitory() ? 5 : 7)) << "the hint sits at the end of the letters";
  auto sent = Since(0);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].type, "preedit");
  EXPECT_EQ(sent.back().type, "reset");

  // English mode: letters with nothing tracked go to the application.
  EXPECT_FALSE(Press('X'));
  EXPECT_EQ(document(), L"abnihaox");
}

// Where the text is

// The candidate window and the packets' x and y at each answer the documentation allows GetTextExt.
// The application's system caret is in its main window, not in the focused Edit.
TEST_P(TypingTest, TheCandidatesGoWhereTheTextIsWhateverTheViewAnswers) {
  using wendrake::test::TextExtAnswer;
  struct Case {
    char const* name;
    TextExtAnswer answer;
    bool systemCaret;       // while composing, the window and the packets are at the system caret
    bool layOut;            // then the application lays the text out and says so
    long committedX;        // the "sentence" packet's x after the commit; -1 for the system caret's
  };
  // The host lays text out 10 pixels a unit from x = 100 on a line from y = 200 to 220: the
  // composition "ni hao" covers units 0 to 6, the caret after the commit sits at unit 2.
  RECT const composition{100, 200, 161, 220};
  Case const cases[] = {
      {"laid out", TextExtAnswer::laidOut, false, false, 120},
      {"refusing an empty range: the composition, then the last good rectangle", TextExtAnswer::refusesEmpty, false,
       false, 100},
      {"text not visible: the system caret", TextExtAnswer::hidden, true, false, -1},
      {"no layout until the application lays it out", TextExtAnswer::notLaidOut, true, true, 120},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ASSERT_TRUE(CreateCaret(host->window(), nullptr, 1, 16));
    ASSERT_TRUE(SetCaretPos(30, 40));
    POINT point{30, 40};
    ASSERT_TRUE(ClientToScreen(host->window(), &point));
    RECT const systemCaret{point.x, point.y, point.x + 1, point.y + 20};
    host->context()->setup->textExtAnswer = c.answer;

    auto expectWindowAt = [&](RECT const& caret) {
      ASSERT_TRUE(WindowShown());
      RECT shown{};
      GetWindowRect(service().window.hwnd, &shown);
      MONITORINFO monitor{};
      monitor.cbSize = sizeof(monitor);
      GetMonitorInfoW(MonitorFromRect(&caret, MONITOR_DEFAULTTONEAREST), &monitor);
      RECT const placed = wendrake::ime::detail::CandidatePlacement(caret, monitor.rcWork, false,
                                                                    service().window.lines.size(), service().window.dpi);
      EXPECT_EQ(shown.left, placed.left);
      EXPECT_EQ(shown.top, placed.top);
    };
    Type("nihao");
    RECT const composing = c.systemCaret ? systemCaret : composition;
    expectWindowAt(composing);
    EXPECT_EQ(Last().type, "preedit");
    EXPECT_EQ(Last().x, composing.left);
    EXPECT_EQ(Last().y, composing.bottom);
    if (c.layOut) {
      host->context()->layOut();
      expectWindowAt(composition);
    }

    Press(VK_SPACE);
    EXPECT_EQ(Last().type, "sentence");
    EXPECT_EQ(Last().x, c.committedX < 0 ? systemCaret.left : c.committedX);
    EXPECT_EQ(Last().y, c.committedX < 0 ? systemCaret.bottom : 220);
    DestroyCaret();
  }
}

// Keys that compose, pass through or cancel

// The application closes the keyboard (ImmSetOpenStatus, EM_SETCTFOPENSTATUS, ImeMode.Off): the
// composition ends as a cancel ends it, every key reaches the application, and the mode stays.
TEST_P(TypingTest, AClosedKeyboardLeavesTheKeysToTheApplicationUntilItOpensAgain) {
  Type("nihao ni");
  ASSERT_TRUE(service().composition);
  host->openKeyboard(false);
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  EXPECT_EQ(document(), L"你好ni") << "the letters typed stay";
  EXPECT_FALSE(WindowShown());
  EXPECT_EQ(Last().type, "reset");

  EXPECT_EQ(Type("hao 1"), std::vector<bool>(5, false));
  EXPECT_EQ(document(), L"你好nihao 1");
  EXPECT_FALSE(Tracking());
  TapShift();
  EXPECT_FALSE(service().englishMode);
  EXPECT_FALSE(WindowShown());

  host->openKeyboard(true);
  EXPECT_EQ(Type("nihao "), std::vector<bool>(6, true));
  EXPECT_EQ(document(), L"你好nihao 1你好");
  EXPECT_EQ(Last().type, "sentence");
  EXPECT_EQ(Last().text, "你好");

  // Closed with a sentence and no composition: the sentence goes too, since what the application
  // types meanwhile may never reach a transitory context; no composition starts.
  host->openKeyboard(false);
  EXPECT_FALSE(Tracking());
  EXPECT_FALSE(Press('N'));
  EXPECT_FALSE(service().composition);
  EXPECT_EQ(document(), L"你好nihao 1你好n");
  host->openKeyboard(true);
  Type("nihao ");
  EXPECT_EQ(Last().text, "你好") << "a sentence of its own";
}

TEST_P(TypingTest, ShiftOneInItsThreeContexts) {
  // Composing: "!" goes to Rime, which commits the word and its full-width mark.
  Type("ni");
  SetKeys({VK_SHIFT, VK_LSHIFT}, 0x80);
  EXPECT_TRUE(Press('1'));
  ClearKeyboard();
  EXPECT_EQ(document(), L"你！");
  EXPECT_EQ(service().sentence.text, "你！");

  // A tracked run: routed as a literal "!", which Rime also turns into its full-width mark.
  SetKeys({VK_SHIFT, VK_LSHIFT}, 0x80);
  EXPECT_TRUE(Press('1'));
  ClearKeyboard();
  EXPECT_EQ(document(), L"你！！");
  EXPECT_EQ(service().sentence.text, "你！！");

  // Nothing tracked: the application gets it, and the cancel sends "reset".
  Restart();
  size_t const mark = packets.size();
  SetKeys({VK_SHIFT, VK_LSHIFT}, 0x80);
  EXPECT_FALSE(Press('1'));
  ClearKeyboard();
  EXPECT_EQ(document(), L"!");
  auto sent = Since(mark);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().type, "reset");
}

TEST_P(TypingTest, TheBackquoteAndCtrlCCancelTheCompositionAndReachTheApplication) {
  Type("ni");
  EXPECT_FALSE(Press(VK_OEM_3));
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  // A transitory context delivers the letters when the application grants the cancel's session,
  // which may come after the key it typed.
  if (!Transitory()) {
    EXPECT_EQ(document(), L"ni`") << "the preedit stays as plain text";
  }
  EXPECT_EQ(Last().type, "reset");

  Restart();
  Type("ni");
  SetKeys({VK_CONTROL, VK_LCONTROL}, 0x80);
  BOOL eaten = TRUE;
  UINT const scan = MapVirtualKeyW('C', MAPVK_VK_TO_VSC);
  EXPECT_EQ(host->threadMgr()->keySink->OnTestKeyDown(host->context(), 'C', 1 | (scan << 16), &eaten), S_OK);
  EXPECT_FALSE(eaten) << "the application receives Ctrl+C";
  ClearKeyboard();
  EXPECT_FALSE(service().composition);
  EXPECT_FALSE(WindowShown());
  EXPECT_EQ(Last().type, "reset");
}

TEST_P(TypingTest, CapsLockTypesLettersIntoTheRunAndIsNeverEaten) {
  Type("nihao ");
  EXPECT_FALSE(Press(VK_CAPITAL));
  SetKeys({VK_CAPITAL}, 0x01);  // toggled on
  EXPECT_TRUE(Press('A'));
  EXPECT_EQ(document(), L"你好A");
  EXPECT_EQ(service().sentence.text, "你好A");
  EXPECT_FALSE(service().englishMode);
}

// Failures

TEST_P(TypingTest, AFailingTsfCallDropsTheStateSendsResetAndLeavesTheKey) {
  struct Case {
    char const* name;
    char const* method;      // its next call is made to fail
    std::string before;      // typed first
    UINT key;
    bool eaten;              // true when the document changed before the failure
    std::wstring document;
  };
  Case const cases[] = {
      // The composition ends with the letters typed; the application types the space.
      {"SetText of the commit", "ITfRange::SetText", "nihao", VK_SPACE, false, L"nihao "},
      {"GetRange of the composition", "ITfComposition::GetRange", "nihao", VK_SPACE, false, L"nihao "},
      {"StartComposition", "ITfContextComposition::StartComposition", "", 'N', false, L"n"},
      {"SetText of the first preedit", "ITfRange::SetText", "", 'N', false, L"n"},
      // The commit is in the document already; the key must not be typed again.
      {"EndComposition after the commit", "ITfComposition::EndComposition", "nihao", VK_SPACE, true, L"你好"},
      {"Position after the commit", "ITfContext::SetSelection", "nihao", VK_SPACE, true, L"你好"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Type(c.before);
    size_t const mark = packets.size();
    host->ledger->fail(c.method, 1);
    EXPECT_EQ(Press(c.key), c.eaten);
    host->ledger->clearFailures();
    EXPECT_EQ(document(), c.document);
    EXPECT_FALSE(Tracking());
    EXPECT_TRUE(service().compositionText.empty());
    EXPECT_FALSE(WindowShown());
    auto sent = Since(mark);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().type, "reset");
  }
}

// Every way a composition ends without a commit leaves the letters the user typed in place of
// Rime's spaced preedit, and only while the composition still reads back as that preedit.
TEST_P(TypingTest, ACancelledCompositionLeavesTheLettersTyped) {
  struct Case {
    char const* name;
    std::function<void(TypingTest&)> cancel;
    std::wstring document;
    // The row moves the caret or writes in the context, or depends on when the cancel's session runs
    // against the key the application types: not a transitory context's case.
    bool textStore = false;
  };
  Case const cases[] = {
      {"Home", [](TypingTest& t) { EXPECT_FALSE(t.Press(VK_HOME)); }, L"abnihao"},
      {"Tab", [](TypingTest& t) { EXPECT_FALSE(t.Press(VK_TAB)); }, L"abnihao"},
      {"the backquote, which the application types after it",
       [](TypingTest& t) { EXPECT_FALSE(t.Press(VK_OEM_3)); }, L"abnihao`", true},
      {"a click elsewhere",
       [](TypingTest& t) {
         t.host->select(1, 1);
         t.host->pump();
       },
       L"abnihao", true},
      {"the thread losing the focus",
       [](TypingTest& t) {
         t.host->threadFocus(false);
         t.host->pump();
       },
       L"abnihao"},
      {"another window taking the keyboard",
       [](TypingTest& t) {
         t.host->keyboardForeground(false);
         t.host->pump();
       },
       L"abnihao"},
      {"the application ending it, at a click it handles itself",
       [](TypingTest& t) { t.host->context()->terminateCompositions(); }, L"abnihao"},
      {"another context",
       [](TypingTest& t) {
         auto other = t.host->newDocument();
         t.host->focus(other.get());
         t.host->pump();
       },
       L"abnihao"},
      {"a commit that cannot be written",
       [](TypingTest& t) {
         t.host->ledger->fail("ITfRange::SetText", 1);
         EXPECT_FALSE(t.Press(VK_SPACE));  // typed by the application
       },
       L"abnihao "},
      // Text the service no longer owns is left as it is.
      {"the application writing inside it",
       [](TypingTest& t) {
         t.host->insertAt(3, L"X");
         t.host->pump();
       },
       L"abnXi hao", true},
      {"a click in a field that has become a password field",
       [](TypingTest& t) {
         t.host->recreateEdit(L"Edit", ES_PASSWORD);
         t.host->select(1, 1);
         t.host->pump();
       },
       L"abni hao", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.textStore && Transitory()) continue;
    Restart();
    host->type(L"ab");
    Type("nihao");
    ASSERT_EQ(document(), L"abni hao");
    wendrake::test::Context* typed = host->context();
    c.cancel(*this);
    EXPECT_EQ(typed->document->delivered + typed->document->text, c.document);
    EXPECT_FALSE(service().composition);
    EXPECT_TRUE(typed->compositions().empty());
    EXPECT_TRUE(service().compositionText.empty());
    EXPECT_FALSE(WindowShown());
    EXPECT_EQ(Last().type, "reset");
    host->ledger->clearFailures();
  }
}

// The letters written when Shift and a letter end a composition, and the English letter written at
// the end of the run: when the write fails or reads back otherwise, the key reaches the application
// only if the document cannot have changed, so that it is neither typed twice nor lost unseen.
TEST_P(TypingTest, AWriteThatFailsOrReadsBackOtherwiseDecidesWhetherTheKeyIsTyped) {
  using wendrake::test::Document;
  // What a failure of the write does: the write, the read-back after it, or the text it left.
  auto failWrites = [](TypingTest& t) { t.host->ledger->failures["ITfRange::SetText"] = E_FAIL; };
  auto failReadsAfterTheWrite = [](TypingTest& t) {
    auto* ledger = t.host->ledger.get();
    ledger->onCall = [ledger](std::string const& method) {
      if (method == "ITfRange::SetText") ledger->failures["ITfRange::GetText"] = E_FAIL;
    };
  };
  auto capitaliseTheWrite = [](TypingTest& t) {
    t.host->context()->document->afterReplace = [done = false](Document& d, LONG start, LONG length) mutable {
      if (done || length == 0) return;
      done = true;
      d.text[start] = static_cast<wchar_t>(towupper(d.text[start]));
    };
  };
  struct Case {
    char const* name;
    bool english;  // the letter at the end of the run in English mode, else Shift+A while composing
    std::function<void(TypingTest&)> arrange;
    std::wstring document;
    bool eaten;
    bool tracked = false;  // the run goes on
  };
  auto both = [&](TypingTest& t) {
    failWrites(t);
    failReadsAfterTheWrite(t);
  };
  Case const cases[] = {
      {"raw letters written and read back", false, [](TypingTest&) {}, L"你好nihaoA", true, true},
      {"raw letters not written", false, failWrites, L"你好ni haoA", false},
      {"raw letters written, not readable", false, failReadsAfterTheWrite, L"你好nihao", true},
      {"raw letters not written, not readable", false, both, L"你好ni hao", true},
      {"raw letters read back otherwise", false, capitaliseTheWrite, L"你好Nihao", true},
      {"English letter written and read back", true, [](TypingTest&) {}, L"你好o", true, true},
      {"English letter not written", true, failWrites, L"你好o", false},
      {"English letter written, not readable", true, failReadsAfterTheWrite, L"你好o", true},
      {"English letter not written, not readable", true, both, L"你好", true},
      {"English letter read back otherwise", true, capitaliseTheWrite, L"你好O", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Type("nihao ");
    if (c.english) {
      TapShift();
      ASSERT_TRUE(service().englishMode);
    } else {
      Type("nihao");
    }
    c.arrange(*this);
    bool const eaten = c.english ? Press('O') : ShiftLetter('A');
    host->ledger->onCall = nullptr;
    host->ledger->clearFailures();
    host->context()->document->afterReplace = nullptr;
    EXPECT_EQ(eaten, c.eaten);
    EXPECT_EQ(document(), c.document);
    EXPECT_FALSE(service().composition);
    EXPECT_TRUE(host->context()->compositions().empty());
    if (c.tracked) {
      EXPECT_EQ(Wide(service().sentence.text), c.document);
      EXPECT_EQ(Last().type, "sentence");
    } else {
      EXPECT_FALSE(Tracking());
      EXPECT_EQ(Last().type, "reset");
    }
  }
}

// A field that turns into a password field while the service writes: what was written stays, the
// key is not typed again, and the service lets the field go.
TEST_P(TypingTest, AFieldThatBecomesAPasswordFieldAtAWriteIsLeftAtOnce) {
  struct Case {
    char const* name;
    std::string before;
    std::function<bool(TypingTest&)> key;
    std::wstring document;
  };
  Case const cases[] = {
      {"the first preedit", "", [](TypingTest& t) { return t.Press('N'); }, L"n"},
      {"a commit", "nihao", [](TypingTest& t) { return t.Press(VK_SPACE); }, L"你好"},
      {"the raw letters", "nihao", [](TypingTest& t) { return t.ShiftLetter('A'); }, L"nihao"},
      {"an English letter at the end of the run", "nihao ",
       [](TypingTest& t) {
         t.TapShift();
         return t.Press('O');
       },
       L"你好o"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Type(c.before);
    auto setup = host->context()->setup;
    host->context()->document->afterReplace = [setup](wendrake::test::Document&, LONG, LONG) {
      setup->compartments[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 1;
    };
    EXPECT_TRUE(c.key(*this));
    host->context()->document->afterReplace = nullptr;
    EXPECT_EQ(document(), c.document);
    EXPECT_FALSE(Tracking());
    EXPECT_TRUE(host->context()->compositions().empty());
    EXPECT_FALSE(WindowShown());
    EXPECT_EQ(Last().type, "reset");
  }
}

TEST_P(TypingTest, ACompositionThatCannotBeEndedAtATapIsKeptForTheNextCancel) {
  Type("nihao");
  host->ledger->failures["ITfComposition::EndComposition"] = E_FAIL;
  TapShift();
  host->ledger->clearFailures();
  EXPECT_FALSE(service().englishMode);
  EXPECT_EQ(document(), L"nihao") << "the raw letters are written before the composition ends";
  EXPECT_TRUE(service().composition);
  EXPECT_FALSE(WindowShown());
  EXPECT_EQ(Last().type, "reset");

  EXPECT_FALSE(Press(VK_OEM_3));  // not routed: cancels
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  if (!Transitory()) {
    EXPECT_EQ(document(), L"nihao`");  // the order of the two, as above
  }
}

TEST_P(TypingTest, TextThatNoLongerReadsBackAsWrittenIsLeftAlone) {
  Type("nihao");
  host->context()->document->text[0] = L'X';  // changed behind the service's back, no notification
  size_t const mark = packets.size();
  EXPECT_FALSE(Press(VK_SPACE));
  EXPECT_EQ(document(), L"Xi hao ");
  EXPECT_FALSE(Tracking());
  EXPECT_FALSE(WindowShown());
  auto sent = Since(mark);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type, "reset");
}

TEST_P(TypingTest, AnExceptionInsideAKeyCallbackGivesSOkAndTakesNoKey) {
  struct Case {
    char const* name;
    bool shiftPending;
    std::function<HRESULT(ITfKeyEventSink*, ITfContext*, BOOL*)> call;
  };
  Case const cases[] = {
      {"OnTestKeyDown", false,
       [](ITfKeyEventSink* sink, ITfContext* ctx, BOOL* eaten) { return sink->OnTestKeyDown(ctx, 'H', 1 | (0x23 << 16), eaten); }},
      {"OnKeyDown", false,
       [](ITfKeyEventSink* sink, ITfContext* ctx, BOOL* eaten) { return sink->OnKeyDown(ctx, 'H', 1 | (0x23 << 16), eaten); }},
      {"OnTestKeyUp", true,
       [](ITfKeyEventSink* sink, ITfContext* ctx, BOOL* eaten) {
         return sink->OnTestKeyUp(ctx, VK_SHIFT, ShiftUpParam(kLeftShiftScan), eaten);
       }},
      {"OnKeyUp", true,
       [](ITfKeyEventSink* sink, ITfContext* ctx, BOOL* eaten) {
         return sink->OnKeyUp(ctx, VK_SHIFT, ShiftUpParam(kLeftShiftScan), eaten);
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Type("ni");
    ASSERT_TRUE(service().composition);
    if (c.shiftPending) {
      ShiftDown(VK_LSHIFT);
      ASSERT_TRUE(service().pendingShiftKey);
      SetKeys({VK_SHIFT, VK_LSHIFT}, 0);
    }
    ComPtr<ITfKeyEventSink> sink = host->threadMgr()->keySink;
    BOOL eaten = TRUE;
    HRESULT result = E_UNEXPECTED;
    {
      wendrake::testing::FailingNew failing;
      result = c.call(sink.get(), host->context(), &eaten);
    }
    EXPECT_EQ(result, S_OK);
    EXPECT_FALSE(eaten);
    EXPECT_FALSE(service().composition);
    EXPECT_FALSE(service().pendingShiftKey);
    EXPECT_FALSE(service().englishMode);
  }
}

INSTANTIATE_TEST_SUITE_P(Applications, TypingTest,
                         ::testing::Values(Application{"EndFollowsWrites", false, false},
                                           Application{"BackwardEnds", true, false},
                                           Application{"Transitory", false, true}),
                         [](::testing::TestParamInfo<Application> const& info) { return std::string(info.param.name); });

}  // namespace
