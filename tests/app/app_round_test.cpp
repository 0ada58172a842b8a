// The companion's round handling: the inbox, the automatic translation, the worker's jobs and their
// predicates, and the teardown, with the App in the test process (tests/app/companion_fixture.h).
#include "app/app.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/app/companion_fixture.h"
#include "tests/app/fakes.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/failing_new.h"

namespace wendrake::app {
namespace {

namespace cloud = testing::cloud;
namespace fakes = tests::fakes;
using Clock = std::chrono::steady_clock;
using services::release::Event;

std::string const kHello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
std::string const kLater = "\xE5\x86\x8D\xE8\xA7\x81";  // 再见

class AppRoundTest : public tests::CompanionFixture {};

using tests::TakeForeground;
using tests::TestWindow;

int Lookups() {
  int count = 0;
  for (auto const& step : fakes::Steps()) count += step.rfind("lookup ", 0) == 0;
  return count;
}

UiEvent ReleaseEvent(int32_t kind, int32_t status, bool userInitiated) {
  UiEvent event;
  event.kind = UiEvent::ReleaseEvent;
  event.release.kind = kind;
  event.release.status = status;
  event.release.userInitiated = userInitiated;
  return event;
}

UiEvent Available(std::string const& version, bool userInitiated) {
  UiEvent event = ReleaseEvent(Event::UpdateCheck, Event::Available, userInitiated);
  services::release::Release release;
  release.version = version;
  event.release.release = release;
  return event;
}

UiEvent InputEvent() {
  UiEvent event;
  event.kind = UiEvent::Input;
  return event;
}

TEST_F(AppRoundTest, TheInboxMakesRoomWithItsOldestInputsOnly) {
  // 128 waiting, one of them an input: a new input takes its place. Inputs are numbered as queued.
  for (int i = 0; i < 127; ++i) app->Post(Available("1." + std::to_string(i), true));
  app->Post(InputEvent());
  app->Post(InputEvent());
  {
    std::lock_guard lock(app->inboxMutex);
    ASSERT_EQ(app->inbox.size(), 128u);
    EXPECT_EQ(app->inbox.back().kind, UiEvent::Input);
    EXPECT_EQ(app->inbox.back().inputSerial, 2u);
    EXPECT_EQ(app->inbox[126].kind, UiEvent::ReleaseEvent);
  }
  app->DrainInbox();
  EXPECT_EQ(inboxSize(), 0u);
  ASSERT_TRUE(app->heldRelease.has_value());
  EXPECT_EQ(app->heldRelease->version, "1.126");  // applied in order, in one drain
  EXPECT_EQ(app->drainedSerial, 2u);

  // 128 waiting, none an input: a new input is dropped without taking a number, so the UI does not
  // wait for it; every other kind is still queued.
  for (int i = 0; i < 128; ++i) app->Post(Available("2." + std::to_string(i), true));
  app->Post(InputEvent());
  EXPECT_EQ(inboxSize(), 128u);
  EXPECT_EQ(app->inputSerial, 2u);
  app->Post(translationEvent({}));
  EXPECT_EQ(inboxSize(), 129u);
  app->DrainInbox();
  EXPECT_EQ(app->drainedSerial, 2u);
  EXPECT_EQ(app->heldRelease->version, "2.127");

  // The newest input removed for room by another kind of event counts as drained.
  for (int i = 0; i < 127; ++i) app->Post(Available("3." + std::to_string(i), true));
  app->Post(InputEvent());
  EXPECT_EQ(app->inputSerial, 3u);
  app->Post(translationEvent({}));
  EXPECT_EQ(inboxSize(), 128u);
  app->DrainInbox();
  EXPECT_EQ(app->drainedSerial, 3u);

  // The WM_APP+11 of the events drained above find an empty inbox; nothing is queued after exiting.
  pumpFor(std::chrono::milliseconds(100));
  app->exiting = true;
  app->Post(Available("4.0", true));
  EXPECT_EQ(inboxSize(), 0u);
  app->exiting = false;
}

// The pipe thread's packet meets a full inbox: the round before it stays live, its card shown and
// 翻译 working, instead of waiting for an input that will never be drained.
TEST_F(AppRoundTest, AnInputDroppedFromAFullInboxLeavesTheRoundLive) {
  sentence(kHello);
  ASSERT_TRUE(IsWindowVisible(app->card));
  for (int i = 0; i < 128; ++i) app->Post(Available("1." + std::to_string(i), true));
  UiEvent dropped = InputEvent();
  dropped.input.type = InputType::Sentence;
  dropped.input.stream = tests::kStream;
  dropped.input.generation = ++generation;
  dropped.input.text = kLater;
  dropped.input.source = app->round.source;
  app->Post(std::move(dropped));
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(app->round.text, kHello);
  EXPECT_EQ(app->inputSerial, app->drainedSerial);
  EXPECT_TRUE(IsWindowVisible(app->card));
  EXPECT_TRUE(app->Controls().translate);
  app->Command(200);
  EXPECT_TRUE(app->translationPending);
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->round.translation, "English for 2 characters");
}

TEST_F(AppRoundTest, APacketStartsTheRoundAndRestartsTheAutomaticTranslation) {
  app->autoTranslate = true;
  sentence(kHello);
  EXPECT_EQ(app->round.text, kHello);
  EXPECT_EQ(app->round.source.processId, sender->processId());
  EXPECT_EQ(app->drainedSerial, app->inputSerial.load());
  EXPECT_EQ(app->sharedRevision, app->round.revision);
  EXPECT_TRUE(app->cloudAllowed);
  EXPECT_EQ(app->inputPoint.x, 120);
  EXPECT_EQ(app->inputPoint.y, 240);
  ASSERT_TRUE(timerSet(kTranslateTimer));
  EXPECT_EQ(timers[kTranslateTimer], 900u);

  sentence(kLater);
  EXPECT_EQ(timerStarts[kTranslateTimer], 2);  // restarted by the second packet
  EXPECT_TRUE(app->jobs.empty());

  send("preedit", "ni");
  EXPECT_TRUE(app->round.composing);
  EXPECT_FALSE(timerSet(kTranslateTimer));  // a composition cancels it

  app->cardDismissed = true;
  app->dismissSerial = app->inputSerial + 5;  // the pill stays until a newer input than that
  sentence(kHello);
  EXPECT_TRUE(app->cardDismissed);
  EXPECT_FALSE(timerSet(kTranslateTimer));
  app->cardDismissed = false;

  app->cloudLearning = false;
  app->Invalidate(false);
  sentence(kLater);
  EXPECT_EQ(app->round.text, kLater);
  EXPECT_FALSE(IsWindowVisible(app->card));
  EXPECT_FALSE(timerSet(kTranslateTimer));
  EXPECT_FALSE(app->cloudAllowed);
  EXPECT_EQ(app->Controls().note, kCloudLearningOff);
}

TEST_F(AppRoundTest, TheTimerTranslatesTheRoundOnce) {
  app->autoTranslate = true;
  sentence(kHello);
  size_t const mark = cloud::EventMark();
  fireTimer(kTranslateTimer);
  EXPECT_FALSE(timerSet(kTranslateTimer));
  EXPECT_TRUE(app->translationPending);
  EXPECT_EQ(app->roundMessage, kTranslating);
  EXPECT_FALSE(app->Controls().translate);
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->round.translation, "English for 2 characters");
  EXPECT_EQ(app->roundMessage, kTranslationShown);
  EXPECT_TRUE(app->Controls().resultCommands);
  EXPECT_EQ(cloud::EventsSince(mark).size() > 0, true);
  EXPECT_EQ(cloud::WaitForEvents(mark, "request", 1, 2000).size(), 1u);
}

TEST_F(AppRoundTest, AResultForAnInputThatIsNoLongerTheNewestIsNotShown) {
  sentence(kHello);
  // A newer input has been received but not drained: the round itself has not changed yet.
  UiEvent event = translationEvent({true, L"Hello", L"ok"});
  ++app->inputSerial;
  app->translationPending = true;
  app->Post(std::move(event));
  ASSERT_TRUE(pumpUntil([&] { return !app->translationPending; }));
  EXPECT_EQ(app->round.translation, "");
  EXPECT_EQ(app->roundMessage, L"");

  // With the serials agreeing, a failure text is shown cut to 200 units.
  app->drainedSerial = app->inputSerial;
  app->Post(translationEvent({false, L"", std::wstring(300, L'误')}));
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  EXPECT_EQ(app->roundMessage, std::wstring(200, L'误'));
  app->Post(translationEvent({false, L"", L""}));
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  EXPECT_EQ(app->roundMessage, kTranslationFailed);
  app->Post(translationEvent({true, std::wstring(1, wchar_t(0xD800)), L"ok"}));  // a lone surrogate
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  EXPECT_EQ(app->roundMessage, kTranslationUnusable);
  EXPECT_EQ(app->round.translation, "");
}

TEST_F(AppRoundTest, AJobNoLongerWantedWhenReachedCostsNoRequest) {
  sentence(kHello);
  gate.hold();
  size_t const mark = cloud::EventMark();
  app->Command(200);
  ASSERT_TRUE(gate.waitArrived(1));
  ASSERT_TRUE(TakeForeground());  // the source leaves the foreground while the job waits
  gate.release();
  ASSERT_TRUE(waitInbox());  // not drained yet
  ASSERT_TRUE(sender->takeForeground());  // and is back before the result is drained
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->roundMessage, kRoundEnded);
  EXPECT_EQ(app->round.translation, "");
  EXPECT_TRUE(cloud::EventsSince(mark).empty());
}

TEST_F(AppRoundTest, TranslatePressedTwiceQueuesOneJobAndThenTheRetry) {
  app->autoTranslate = true;
  sentence(kHello);
  gate.hold();
  size_t const mark = cloud::EventMark();
  app->Command(200);
  app->Command(200);
  EXPECT_TRUE(app->retryTranslation);
  ASSERT_TRUE(gate.waitArrived(1));
  {
    std::lock_guard lock(app->jobMutex);
    EXPECT_TRUE(app->jobs.empty());  // one job, and the worker holds it
  }
  gate.pass();
  ASSERT_TRUE(pumpUntil([&] { return gate.arrived() >= 2; }));  // the retry, once the first result is drained
  EXPECT_FALSE(app->retryTranslation);
  EXPECT_TRUE(app->translationPending);
  gate.release();
  ASSERT_TRUE(translated());
  EXPECT_EQ(cloud::WaitForEvents(mark, "request", 2, 5000).size(), 2u);
  EXPECT_EQ(app->roundMessage, kTranslationShown);
}

TEST_F(AppRoundTest, TheServiceFailureTextIsShown) {
  sentence(kHello);
  cloud::SetMode("error:busy");
  app->Command(200);
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->roundMessage, L"云端暂时繁忙，请稍后手动重试。");
  EXPECT_EQ(app->round.translation, "");
  EXPECT_TRUE(app->Controls().translate);  // may be pressed again
}

TEST_F(AppRoundTest, ANewPacketDuringAStalledRequestDropsItsResult) {
  sentence(kHello);
  cloud::SetMode("stall");
  size_t const mark = cloud::EventMark();
  app->Command(200);
  ASSERT_EQ(cloud::WaitForEvents(mark, "request", 1, 10000).size(), 1u);
  sentence(kLater);
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->round.text, kLater);
  EXPECT_EQ(app->round.translation, "");
  EXPECT_EQ(app->roundMessage, L"");
}

TEST_F(AppRoundTest, DefinitionsAndLookupsOfAnotherGenerationAreDropped) {
  sentence(kHello);
  auto const openPanel = [&] {
    app->definitionOpen = true;
    app->definitionTicket = app->round.Ticket();
    app->definitionSerial = app->inputSerial;
    app->definitionSentence = L"I like green tea.";
    app->definitionWord = L"green";
  };
  auto const job = [&](int32_t kind) {
    App::Job made;
    made.kind = kind;
    made.ticket = app->definitionTicket;
    made.inputSerial = app->definitionSerial;
    made.definitionGeneration = app->definitionGeneration;
    made.sentence = app->definitionSentence;
    made.word = app->definitionWord;
    made.selectionStart = 7;
    made.selectionLength = 5;
    return made;
  };
  openPanel();
  EXPECT_TRUE(app->Controls().define);
  EXPECT_TRUE(app->Controls().readWord);
  app->definitionPending = true;
  size_t const mark = cloud::EventMark();
  app->Queue(job(App::Job::Define));
  ASSERT_TRUE(pumpUntil([&] { return !app->definitionPending; }));
  EXPECT_EQ(cloud::WaitForEvents(mark, "request", 1, 2000).size(), 1u);

  fakes::Recorded().lookupAnswer = L"绿色";
  app->Queue(job(App::Job::Lookup));
  ASSERT_TRUE(pumpUntil([&] { return Lookups() == 1; }));

  // A panel closed while its jobs wait: they do not run, and a late result changes nothing.
  gate.hold();
  app->Queue(job(App::Job::Lookup));
  ASSERT_TRUE(gate.waitArrived(1));
  app->Queue(job(App::Job::Define));
  app->CloseDefinition();
  openPanel();
  app->Queue(job(App::Job::Lookup));
  {
    std::lock_guard lock(app->jobMutex);
    ASSERT_EQ(app->jobs.size(), 1u);  // the closed panel's Define was removed
    EXPECT_EQ(app->jobs.front().definitionGeneration, app->definitionGeneration.load());
  }
  fakes::Reset();
  gate.release();
  ASSERT_TRUE(pumpUntil([&] { return Lookups() == 1; }));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(Lookups(), 1);  // the held, stale one never looked up

  app->definitionPending = true;
  UiEvent stale;
  stale.kind = UiEvent::AiMeaning;
  stale.definitionGeneration = app->definitionGeneration - 1;
  stale.definition.ok = true;
  app->Post(std::move(stale));
  ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
  EXPECT_TRUE(app->definitionPending);
}

TEST_F(AppRoundTest, AStoppedReadingsReportsAreDropped) {
  sentence(kHello);
  app->PlaySpeech(L"Hello", 1, app->round.Ticket(), app->inputSerial);
  EXPECT_TRUE(app->speechPlaying);
  uint64_t const first = app->speechRequest;
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(fakes::ReportSpeech({first, false, L""}));
  ASSERT_TRUE(pumpUntil([&] { return !app->speechPlaying; }));

  app->PlaySpeech(L"Hello", 1, app->round.Ticket(), app->inputSerial);
  uint64_t const second = app->speechRequest;
  app->StopSpeech();
  EXPECT_EQ(app->speechRequest, 0u);
  ASSERT_TRUE(fakes::ReportSpeech({second, true, L""}));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(app->speechPlaying);

  // Pressed twice: the second press stops; a stale ticket reads nothing.
  app->PlaySpeech(L"Hello", 1, app->round.Ticket(), app->inputSerial);
  app->PlaySpeech(L"Hello", 1, app->round.Ticket(), app->inputSerial);
  EXPECT_FALSE(app->speechPlaying);
  TranslationTicket old = app->round.Ticket();
  --old.revision;
  app->PlaySpeech(L"Hello", 1, old, app->inputSerial);
  EXPECT_FALSE(app->speechPlaying);
  EXPECT_EQ(fakes::Recorded().played.size(), 3u);
}

// The speech thread drops these texts without a report, so showing them as playing would leave the
// button on "停止" with nothing read (a 2000-character source easily gives a 4097-unit translation).
TEST_F(AppRoundTest, ATextTheSpeechThreadWouldDropIsNotPlayed) {
  sentence(kHello);
  for (std::wstring const& text : {std::wstring(5000, L'a'), std::wstring(4097, L'a'), std::wstring(L"你好。"),
                                   std::wstring(L"ab\0cd", 5), std::wstring()}) {
    app->PlaySpeech(text, 1, app->round.Ticket(), app->inputSerial);
    EXPECT_FALSE(app->speechPlaying) << text.size();
    EXPECT_EQ(app->speechRequest, 0u);
  }
  EXPECT_TRUE(fakes::Recorded().played.empty());
  app->PlaySpeech(std::wstring(4096, L'a'), 1, app->round.Ticket(), app->inputSerial);
  EXPECT_TRUE(app->speechPlaying);
}

TEST_F(AppRoundTest, ReleaseEventsHoldTheReleaseAndBalloonOncePerVersionOrNoticeList) {
  ASSERT_TRUE(timerSet(kReleaseTimer));
  EXPECT_EQ(timers[kReleaseTimer], 1000u);
  auto const report = [&](UiEvent event) {
    ASSERT_TRUE(fakes::ReportRelease(std::move(event.release)));
    ASSERT_TRUE(pumpUntil([&] { return inboxSize() == 0; }));
    pumpFor(std::chrono::milliseconds(20));
  };
  // Without an icon balloons wait in the queue, so the counts below do not depend on the shell or
  // on how long the user has been idle.
  app->RemoveTray();
  report(Available("0.2.0", false));
  report(Available("0.2.0", false));
  ASSERT_TRUE(app->heldRelease.has_value());
  EXPECT_EQ(app->balloons.size(), 1u);
  report(Available("0.2.1", true));  // asked for by the user: no balloon
  EXPECT_EQ(app->balloons.size(), 1u);
  EXPECT_EQ(app->heldRelease->version, "0.2.1");
  report(Available("0.2.2", false));
  // Balloons of one title share one place in the queue.
  EXPECT_EQ(app->balloons.size(), 1u);
  EXPECT_EQ(app->balloonedVersion, "0.2.2");

  app->installing = true;
  report(ReleaseEvent(Event::Install, Event::Failed, true));
  EXPECT_FALSE(app->installing);
  report(ReleaseEvent(Event::UpdateCheck, Event::Done, false));
  EXPECT_FALSE(app->heldRelease.has_value());

  auto const notices = [&](std::vector<std::string> const& ids, int64_t unread, int64_t validUntil) {
    UiEvent event = ReleaseEvent(Event::NoticeCheck, Event::Done, false);
    for (auto const& id : ids) event.release.notices.push_back({id, "title", "body", 1, 100});
    event.release.unread = unread;
    event.release.validUntil = validUntil;
    return event;
  };
  report(notices({"a"}, 1, now + 60));
  report(notices({"a"}, 1, now + 60));
  EXPECT_EQ(app->balloons.size(), 2u);
  EXPECT_EQ(app->balloonedNotices, "a;");
  report(notices({"a", "b"}, 2, now + 60));
  EXPECT_EQ(app->balloons.size(), 2u);
  EXPECT_EQ(app->balloonedNotices, "a;b;");
  report(notices({"c"}, 1, now - 1));  // already expired: ignored, the held list stays
  EXPECT_EQ(app->notices.size(), 2u);
  report(ReleaseEvent(Event::NoticeCheck, Event::Failed, false));
  EXPECT_EQ(app->notices.size(), 2u);  // still valid
  EXPECT_EQ(app->noticesValidUntil, now + 60);

  now += 60;
  fireTimer(kReleaseTimer);
  EXPECT_TRUE(app->notices.empty());
  EXPECT_EQ(app->noticesValidUntil, 0);
  EXPECT_EQ(fakes::Recorded().ticks, 1);
}

TEST_F(AppRoundTest, WithoutAReleaseManagerTheReleaseTimerIsNotStarted) {
  quit();
  timers.clear();
  fakes::Reset();
  fakes::Recorded().managerThrows = true;
  start();
  EXPECT_EQ(app->releaseManager, nullptr);
  EXPECT_FALSE(timerSet(kReleaseTimer));
  EXPECT_TRUE(timerSet(kForegroundTimer));
}

TEST_F(AppRoundTest, TheRoundEndsWhenItsSourceLosesTheForeground) {
  sentence(kHello);
  ASSERT_TRUE(TakeForeground());
  fireTimer(kForegroundTimer);
  EXPECT_EQ(app->round.source.processId, 0u);
  EXPECT_EQ(app->round.text, "");
  EXPECT_EQ(app->sharedRevision, app->round.revision);

  // The hook alone does it too. Wine sends no foreground event of its own, but delivers this one.
  ASSERT_TRUE(sender->takeForeground());
  sentence(kLater);
  ASSERT_TRUE(TakeForeground());
  pumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(app->round.text, kLater);
  NotifyWinEvent(EVENT_SYSTEM_FOREGROUND, TestWindow(), OBJID_WINDOW, CHILDID_SELF);
  EXPECT_TRUE(pumpUntil([&] { return app->round.source.processId == 0; }));
}

TEST_F(AppRoundTest, PredicatesHoldOnlyWhileEveryConditionHolds) {
  sentence(kHello);
  Source const source = app->round.source;
  uint64_t const revision = app->sharedRevision;
  uint64_t const serial = app->inputSerial;
  uint64_t const generation = app->definitionGeneration;
  TranslationTicket const ticket = app->round.Ticket();
  auto const all = [&] {
    return std::vector<std::function<bool()>>{app->TranslatePredicate(source, revision, serial),
                                              app->DefinePredicate(source, revision, serial, generation),
                                              app->ReadingPredicate(ticket, serial)};
  };
  for (auto const& predicate : all()) EXPECT_TRUE(predicate());

  struct Row {
    char const* change;
    std::function<void()> apply;
    std::function<void()> undo;
    bool translate, define, reading;
  };
  Row const rows[] = {
      {"exiting", [&] { app->exiting = true; }, [&] { app->exiting = false; }, false, false, false},
      {"cloud off", [&] { app->cloudAllowed = false; }, [&] { app->cloudAllowed = true; }, false, false, true},
      {"revision", [&] { ++app->sharedRevision; }, [&] { --app->sharedRevision; }, false, false, false},
      {"newer input", [&] { ++app->inputSerial; }, [&] { --app->inputSerial; }, false, false, false},
      {"panel closed", [&] { ++app->definitionGeneration; }, [&] { --app->definitionGeneration; }, true, false, true},
      {"foreground", [&] { ASSERT_TRUE(TakeForeground()); }, [&] { sender->takeForeground(); }, false, false,
       false},
  };
  for (auto const& row : rows) {
    row.apply();
    auto const predicates = all();
    EXPECT_EQ(predicates[0](), row.translate) << row.change;
    EXPECT_EQ(predicates[1](), row.define) << row.change;
    EXPECT_EQ(predicates[2](), row.reading) << row.change;
    row.undo();
  }
}

// Out of memory on the worker thread while it answers a translation that is no longer wanted (no
// request then): wherever the shortage hits (building the result, its failure result, the inbox's
// room), the job still ends as failed once memory is back, so 翻译 is enabled again.
TEST_F(AppRoundTest, ATranslationOutOfMemoryStillEndsAsFailed) {
  static thread_local std::optional<testing::FailingNew> shortage;
  struct Row {
    int allowed, refused;  // allocations before the shortage, and how many it refuses
  };
  Row const rows[] = {{0, 1}, {1, 1}, {2, 1}, {0, 3}, {0, 12}};
  for (auto const& row : rows) {
    std::string const name = std::to_string(row.allowed) + "/" + std::to_string(row.refused);
    ASSERT_TRUE(sender->takeForeground());
    sentence(kHello);
    app->seams.beforeJob = [this, row](int32_t) {
      gate.arrive();
      shortage.emplace(row.allowed, row.refused);
    };
    gate.hold();
    int const arrived = gate.arrived();
    size_t const mark = cloud::EventMark();
    app->Command(200);
    ASSERT_TRUE(gate.waitArrived(arrived + 1)) << name;
    ASSERT_TRUE(TakeForeground()) << name;  // not wanted any more when the worker runs it
    gate.release();
    ASSERT_TRUE(waitInbox()) << name;
    ASSERT_TRUE(sender->takeForeground()) << name;  // back before the result is drained
    ASSERT_TRUE(translated()) << name;
    EXPECT_EQ(app->roundMessage, L"翻译暂不可用，请手动重试。") << name;
    EXPECT_TRUE(app->Controls().translate) << name;
    EXPECT_TRUE(cloud::EventsSince(mark).empty()) << name;
  }
  // Memory back, the worker translates again.
  app->seams.beforeJob = nullptr;
  ASSERT_TRUE(sender->takeForeground());
  app->Command(200);
  EXPECT_TRUE(app->translationPending);
  ASSERT_TRUE(translated());
  EXPECT_EQ(app->round.translation, "English for 2 characters") << ::testing::PrintToString(app->roundMessage);
}

TEST_F(AppRoundTest, TeardownKeepsItsOrderAndDropsAHeldJobsResult) {
  sentence(kHello);
  gate.hold();
  app->Command(200);
  ASSERT_TRUE(gate.waitArrived(1));
  app->definitionOpen = true;
  App::Job lookup;
  lookup.kind = App::Job::Lookup;
  lookup.definitionGeneration = app->definitionGeneration;
  app->Queue(std::move(lookup));  // waits behind the held translation

  PostMessageW(app->settingsWindow, kQuitMessage, 0, 0);
  ASSERT_TRUE(pumpUntil([&] { return quitSeen; }));
  EXPECT_TRUE(app->exiting);
  EXPECT_EQ(app->releaseManager, nullptr);
  auto steps = fakes::Steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "manager destroyed"), steps.end());
  EXPECT_FALSE(IsWindow(app->settingsWindow));

  gate.pass();  // the translation runs now; the worker then reaches the lookup
  ASSERT_TRUE(gate.waitArrived(2));
  EXPECT_EQ(inboxSize(), 0u);  // the translation's result was dropped
  EXPECT_TRUE(app->translationPending);
  gate.release();
  app.reset();
  steps = fakes::Steps();
  auto const destroyed = std::find(steps.begin(), steps.end(), "speech destroyed");
  ASSERT_NE(destroyed, steps.end());
  EXPECT_EQ(*(destroyed - 1), "speech stopped");
  EXPECT_TRUE(fakes::Recorded().mutexHeldAtSpeechEnd);
}

TEST_F(AppRoundTest, QuittingDuringAStalledRequestEndsWithinFourteenSeconds) {
  sentence(kHello);
  cloud::SetMode("stall");
  size_t const mark = cloud::EventMark();
  app->Command(200);
  ASSERT_EQ(cloud::WaitForEvents(mark, "request", 1, 10000).size(), 1u);
  auto const started = Clock::now();
  EXPECT_TRUE(quit());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), 14000);
}

}  // namespace
}  // namespace wendrake::app
