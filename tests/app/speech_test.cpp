// The real speech thread against the stand-in voice (tests/support/voice_standin/), which records
// every call in a log file, with voice tokens written per case.
#include "app/speech.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "tests/support/failing_new.h"
#include "tests/support/test_support.h"
#include "tests/support/voice_standin/voice_tokens.h"

namespace wendrake::app::learning {

// Found by argument-dependent lookup, so beside SpeechEvent rather than in the unnamed namespace.
bool operator==(SpeechEvent const& a, SpeechEvent const& b) {
  return a.request == b.request && a.playing == b.playing && a.message == b.message;
}

void PrintTo(SpeechEvent const& event, std::ostream* out) {
  *out << "{" << event.request << ", " << (event.playing ? "playing" : "ended") << ", "
       << event.message.size() << " chars}";
}

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kNoVoice[] = L"没有可用的英语语音，请在 Windows 设置中添加英语语音。";
constexpr wchar_t kSpeakFailed[] = L"朗读暂不可用，请检查系统英语语音。";

using testing::voice::RemoveTestTokens;

void AddToken(std::wstring const& name, std::wstring const& language) {
  ASSERT_TRUE(testing::voice::AddToken(name, language)) << "token " << name.size();
}

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveTestTokens();
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_LOG", log.c_str());
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"10");
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_FAIL", nullptr);
  }
  void TearDown() override {
    speech.reset();
    RemoveTestTokens();
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_LOG", nullptr);
    SetEnvironmentVariableW(L"WENDRAKE_VOICE_FAIL", nullptr);
  }

  void Start() {
    speech = std::make_unique<Speech>([this](SpeechEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
    });
  }

  // Waits until `count` reports have arrived; the reports so far.
  std::vector<SpeechEvent> WaitForEvents(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
    return events;
  }
  std::vector<SpeechEvent> Events() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::vector<std::string> Log() const { return testing::voice::ReadLog(log); }
  // The log without the status polls, which depend on timing.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (auto const& line : Log()) {
      if (!line.starts_with("GetStatus")) calls.push_back(line);
    }
    return calls;
  }
  std::vector<std::string> Spoken() const {
    std::vector<std::string> texts;
    for (auto const& line : Log()) {
      if (line.starts_with("Speak ")) texts.push_back(line.substr(line.find(' ', 6) + 1));
    }
    return texts;
  }

  static std::function<bool()> Always() {
    return [] { return true; };
  }

  testing::ScratchFolder scratch{L"speech"};
  std::wstring log = scratch / L"voice.log";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SpeechEvent> events;
  std::unique_ptr<Speech> speech;
};

struct VoiceCase {
  char const* name;
  std::vector<std::pair<std::wstring, std::wstring>> tokens;  // name, Language, in enumeration order
  std::wstring chosen;                                        // empty: no English voice
};

class VoiceChoiceTest : public SpeechTest, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(VoiceChoiceTest, TakesTheFirstUsVoiceElseTheFirstEnglishOne) {
  for (auto const& [name, language] : GetParam().tokens) AddToken(name, language);
  Start();
  uint64_t const first = speech->Play(L"Hello", Always());
  if (GetParam().chosen.empty()) {
    ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{first, false, kNoVoice}}));
    uint64_t const second = speech->Play(L"Hello again", Always());
    ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{first, false, kNoVoice}, {second, false, kNoVoice}}));
    EXPECT_TRUE(Spoken().empty());
    return;
  }
  ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{first, true, L""}, {first, false, L""}}));
  std::vector<std::string> const calls = Calls();
  std::string const token(GetParam().chosen.begin(), GetParam().chosen.end());
  // Each new request first purges the voice; 13 is SPF_ASYNC | SPF_PURGEBEFORESPEAK | SPF_IS_NOT_XML.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_TRUE(calls[0].starts_with("SetVoice ") && calls[0].ends_with("WendrakeTest" + token)) << calls[0];
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 5),
            (std::vector<std::string>{"SetRate -1", "SetVolume 100", "Purge 13", "Speak 13 Hello"}));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, VoiceChoiceTest,
    ::testing::Values(VoiceCase{"ChineseOnly", {{L"A", L"804"}, {L"B", L"404"}}, L""},
                      VoiceCase{"BritishThenUs", {{L"A", L"809"}, {L"B", L"409"}}, L"B"},
                      VoiceCase{"UsThenBritish", {{L"A", L"409"}, {L"B", L"809"}}, L"A"},
                      VoiceCase{"BritishOnly", {{L"A", L"804"}, {L"B", L"809"}}, L"B"},
                      VoiceCase{"BritishFirstOfTwo", {{L"A", L"c09"}, {L"B", L"809"}}, L"A"},
                      VoiceCase{"ListWithUs", {{L"A", L"809"}, {L"B", L"804;809;409"}}, L"B"},
                      VoiceCase{"SpacesAndSemicolons", {{L"A", L"809"}, {L"B", L" 409 ; 9"}}, L"B"},
                      VoiceCase{"StopsAtTheFirstNonNumber", {{L"A", L"804;zz;409"}}, L""},
                      VoiceCase{"OnlyWinesOwnToken", {}, L""}),
    [](auto const& info) { return std::string(info.param.name); });

// The missing-voice message sends the user to Windows' settings; a voice added there is used by the
// next request, without a restart.
TEST_F(SpeechTest, AnEnglishVoiceAddedLaterReadsTheNextRequest) {
  AddToken(L"A", L"804");
  Start();
  uint64_t const first = speech->Play(L"Hello", Always());
  ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{first, false, kNoVoice}}));
  AddToken(L"B", L"409");
  uint64_t const second = speech->Play(L"Hello again", Always());
  ASSERT_EQ(WaitForEvents(3),
            (std::vector<SpeechEvent>{{first, false, kNoVoice}, {second, true, L""}, {second, false, L""}}));
  std::vector<std::string> voices;
  for (auto const& call : Calls()) {
    if (call.starts_with("SetVoice ")) voices.push_back(call);
  }
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_TRUE(voices[0].ends_with("WendrakeTestB")) << voices[0];
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Hello again"}));
}

TEST_F(SpeechTest, WithoutAVoiceObjectEveryRequestGetsTheMissingVoiceMessage) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_FAIL", L"create");
  Start();
  uint64_t const first = speech->Play(L"Hello", Always());
  ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{first, false, kNoVoice}}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(SpeechTest, ReportsReadingThenEndedAndASecondPlayCutsOffTheFirst) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"200");
  Start();
  uint64_t const first = speech->Play(L"A long first text", Always());
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  uint64_t const second = speech->Play(L"Second", Always());
  EXPECT_EQ(second, first + 1);
  ASSERT_EQ(WaitForEvents(3), (std::vector<SpeechEvent>{{first, true, L""}, {first, false, L""}, {second, true, L""}}));
  // Between the two readings nothing but the purge. A second request that arrives while the thread is
  // still polling the first gives two: the poll ends the first reading, then the new request purges.
  std::vector<std::string> calls = Calls();
  auto const last = std::unique(calls.begin(), calls.end());
  ASSERT_GE(last - calls.begin(), 7);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.begin() + 7),
            (std::vector<std::string>{"Purge 13", "Speak 13 A long first text", "Purge 13", "Speak 13 Second"}));
  speech->Stop();
  EXPECT_EQ(WaitForEvents(4).back(), (SpeechEvent{second, false, L""}));
}

// The reading ends at the first poll that finds the predicate false. The wall-clock bound is loose on
// purpose: the polls' spacing is checked by its own test, and a loaded machine can hold a thread back
// for a few hundred milliseconds; a reading that ran to its own end would take seconds.
TEST_F(SpeechTest, APredicateTurningFalseEndsTheReadingAtTheNextPoll) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"1000");
  Start();
  std::atomic<bool> wanted{true};
  std::atomic<int> refusals{0};
  uint64_t const id = speech->Play(L"Long enough", [&] {
    if (wanted.load()) return true;
    ++refusals;
    return false;
  });
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  std::this_thread::sleep_for(150ms);
  auto const turned = std::chrono::steady_clock::now();
  wanted = false;
  ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{id, true, L""}, {id, false, L""}}));
  auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - turned);
  EXPECT_LT(took.count(), 2000);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(refusals.load(), 1) << "the predicate is asked no more once it has ended the reading";
  EXPECT_EQ(Calls().back(), "Purge 13");
}

TEST_F(SpeechTest, StopEndsTheReading) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"1000");
  Start();
  uint64_t const id = speech->Play(L"Long enough", Always());
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  speech->Stop();
  ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{id, true, L""}, {id, false, L""}}));
  EXPECT_EQ(Calls().back(), "Purge 13");
}

struct TextCase {
  char const* name;
  std::wstring text;
  bool read;
};

class SpeechTextTest : public SpeechTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SpeechTextTest, ReadsOnlyTextsOfOneTo4096UnitsWithALetterAndNoNul) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"0");
  Start();
  uint64_t const id = speech->Play(GetParam().text, Always());
  EXPECT_EQ(IsReadable(GetParam().text), GetParam().read);
  if (GetParam().read) {
    ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{id, true, L""}, {id, false, L""}}));
    std::vector<std::string> const spoken = Spoken();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].size(), GetParam().text.size());
    return;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Spoken().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, SpeechTextTest,
                         ::testing::Values(TextCase{"Units4096", std::wstring(4096, L'a'), true},
                                           TextCase{"OneLetter", L"a", true},
                                           TextCase{"Units4097", std::wstring(4097, L'a'), false},
                                           TextCase{"Empty", L"", false},
                                           TextCase{"Nul", std::wstring(L"ab\0cd", 5), false},
                                           TextCase{"NoAsciiLetter", L"你好 123 ÄÖ", false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(SpeechTest, AFailingSpeakReportsItsMessage) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_FAIL", L"speak");
  Start();
  uint64_t const id = speech->Play(L"Hello", Always());
  ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{id, false, kSpeakFailed}}));
}

TEST_F(SpeechTest, AnEmptyOrFalsePredicateDropsTheRequestSilently) {
  AddToken(L"A", L"409");
  Start();
  speech->Play(L"Hello", nullptr);
  speech->Play(L"Hello", [] { return false; });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Spoken().empty());
}

// The thread is held inside the current reading's predicate while a Play and a Stop come in, so the
// new request is cancelled before the thread can take it.
TEST_F(SpeechTest, PlayThenStopBeforeTheThreadTakesItSpeaksNothing) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"5000");
  Start();
  std::mutex gate;
  std::condition_variable opened;
  bool hold = false;
  bool held = false;
  bool release = false;
  uint64_t const first = speech->Play(L"First", [&] {
    std::unique_lock lock(gate);
    if (hold) {
      held = true;
      opened.notify_all();
      opened.wait(lock, [&] { return release; });
    }
    return true;
  });
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  {
    std::unique_lock lock(gate);
    hold = true;
    ASSERT_TRUE(opened.wait_for(lock, 2s, [&] { return held; }));
  }
  speech->Play(L"Second", Always());
  speech->Stop();
  {
    std::lock_guard lock(gate);
    release = true;
  }
  opened.notify_all();
  ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{first, true, L""}, {first, false, L""}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"First"}));
}

TEST_F(SpeechTest, ThePredicateIsCalledTwiceBeforeSpeakingThenAtEveryPoll) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"100");
  std::mutex calls;
  std::vector<std::chrono::steady_clock::time_point> times;
  size_t beforeReport = 0;
  speech = std::make_unique<Speech>([&](SpeechEvent event) {
    {
      std::lock_guard lock(calls);
      if (event.playing) beforeReport = times.size();
    }
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  });
  speech->Play(L"Ten letters", [&] {
    std::lock_guard lock(calls);
    times.push_back(std::chrono::steady_clock::now());
    return true;
  });
  ASSERT_EQ(WaitForEvents(2).size(), 2u);
  std::lock_guard lock(calls);
  EXPECT_EQ(beforeReport, 2u);
  ASSERT_GE(times.size(), 5u);  // about 1.1 s of speaking, polled every 100 ms
  // The polls' mean spacing: one poll late on a loaded machine (230 ms has been seen) is no fault,
  // a slower poll throughout is.
  auto const polling = std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - times[2]).count();
  EXPECT_LE(polling / static_cast<long long>(times.size() - 3), 150) << times.size() << " calls";
}

// Out of memory on the speech thread when it reports that a reading started (the report needs room in
// `events`): that reading ends (the voice is purged) and is reported as ended once memory is back,
// and the thread goes on reading. The shortage is armed on the speech thread by the predicate.
TEST_F(SpeechTest, AnAllocationFailureEndsOnlyTheReadingItHit) {
  static thread_local std::optional<testing::FailingNew> shortage;
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"2000");
  Start();
  std::atomic<bool> armed{false};
  uint64_t const first = speech->Play(L"Out of memory", [&] {
    if (!armed.exchange(true)) shortage.emplace(0, 1);
    return true;
  });
  ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{first, false, L""}}));
  std::vector<std::string> const calls = Calls();
  auto const spoken = std::find(calls.begin(), calls.end(), "Speak 13 Out of memory");
  ASSERT_NE(spoken, calls.end());
  EXPECT_NE(std::find(spoken, calls.end(), "Purge 13"), calls.end());

  std::atomic<bool> refused{false};
  uint64_t const second = speech->Play(L"Enough again", [&] {
    refused = shortage && shortage->refused();
    return true;
  });
  ASSERT_EQ(WaitForEvents(2), (std::vector<SpeechEvent>{{first, false, L""}, {second, true, L""}}));
  EXPECT_TRUE(refused);
  speech->Stop();
  EXPECT_EQ(WaitForEvents(3).back(), (SpeechEvent{second, false, L""}));
}

TEST_F(SpeechTest, TheDestructorDuringAReadingPurgesAndJoins) {
  AddToken(L"A", L"409");
  SetEnvironmentVariableW(L"WENDRAKE_VOICE_MS", L"5000");
  Start();
  uint64_t const id = speech->Play(L"Long enough", Always());
  ASSERT_EQ(WaitForEvents(1), (std::vector<SpeechEvent>{{id, true, L""}}));
  speech.reset();
  std::vector<std::string> const calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Purge 13");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Calls(), calls);  // the thread has ended: nothing more reaches the voice
}

}  // namespace
}  // namespace wendrake::app::learning
