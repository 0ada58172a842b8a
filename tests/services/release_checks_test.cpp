// The update and notice checks against the loopback download host, through the manager's private
// state with its own clocks: the running-build and stored-manifest rules, the schedule, the restore
// after a restart, the marking of notices, and a save that fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "services/protocol.h"
#include "services/release/manager_impl.h"
#include "services/sodium.h"
#include "tests/services/release_test_support.h"
#include "tests/support/download_fixture.h"
#include "tests/support/release_signer.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release;
using namespace wendrake::testing;
using nlohmann::json;
using release::Sink;

constexpr int64_t kNow = 1800000000;

json Manifest(int64_t build, std::string const& version) {
  json manifest = release::Manifest(kNow);
  manifest["build"] = build;
  manifest["version"] = version;
  manifest["url"] = std::string("https://") + wendrake::kCosHost + "/windows/Wendrake-" + version + "-x64.zip";
  return manifest;
}

void PublishManifest(json const& manifest, std::string const& mode = "ok") {
  download::Publish("manifest.json", release::Envelope(manifest.dump()), mode);
}
void PublishFeed(json const& feed) { download::Publish("notices.json", release::Envelope(feed.dump())); }

// An envelope of `payload` signed under another release key than the test build's, as an earlier
// build's documents are after a change of key.
std::string ForeignEnvelope(std::string const& payload) {
  static wendrake::services::detail::Sodium const sodium;
  std::array<uint8_t, 32> seed = release::Seed();
  seed[0] ^= 0x5A;
  std::array<uint8_t, 64> const signature = sodium.sign(payload, seed);
  using wendrake::services::protocol::base64;
  return json{{"payload", base64(payload.data(), payload.size())},
              {"signature", base64(signature.data(), signature.size())}}
      .dump();
}

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    download::Withdraw("manifest.json");
    download::Withdraw("notices.json");
    seams.unixNow = [this] { return now; };
    seams.steadyNow = [this] { return steady; };
  }
  // A manager's private state with no worker: the routines run on the test's thread.
  std::unique_ptr<Manager::Impl> Make() {
    auto impl = std::make_unique<Manager::Impl>(10, "0.1.3", sink.callback(), seams);
    impl->init();
    return impl;
  }
  Event Last() { return sink.events().back(); }

  ScratchFolder local{L"release-checks"};
  Sink sink;
  Seams seams = release::ScratchSeams(local.path());
  int64_t now = kNow;
  std::chrono::steady_clock::time_point steady{};
};

// Running build 10, version 0.1.3, on an empty state.
TEST_F(Checks, AManifestMustAgreeWithTheRunningBuildOrNothingIsStored) {
  struct Case {
    int64_t build;
    char const* version;
    int32_t status;
    wchar_t const* message;
  } const cases[] = {
      {11, "0.1.3", Event::Failed, message::kUpdateUnavailable},
      {11, "0.1.4", Event::Available, message::kUpdateAvailable},
      {10, "0.1.3", Event::Done, message::kUpToDate},
      {9, "0.1.2", Event::Done, message::kNewerThanPublished},
      {10, "0.1.4", Event::Failed, message::kUpdateUnavailable},
      {9, "0.1.4", Event::Failed, message::kUpdateUnavailable},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + " " + c.version);
    DeleteFileW((release::ReleaseFolder(local.path()) + L"\\state.dpapi").c_str());
    auto impl = Make();
    PublishManifest(Manifest(c.build, c.version));
    impl->update(true);
    Event const event = Last();
    EXPECT_EQ(event.kind, Event::UpdateCheck);
    EXPECT_EQ(event.status, c.status);
    EXPECT_EQ(event.message, c.message);
    EXPECT_TRUE(event.userInitiated);
    EXPECT_EQ(event.release.has_value(), c.status == Event::Available);
    bool const accepted = c.status != Event::Failed;
    EXPECT_EQ(impl->state["update"].get<std::string>().empty(), !accepted);
    EXPECT_EQ(impl->state["highBuild"], accepted ? c.build : 0);
    // And so after a restart.
    auto again = Make();
    EXPECT_EQ(again->state, impl->state);
  }
}

TEST_F(Checks, TheStoredManifestAndTheFloorsGuardAgainstRollback) {
  auto impl = Make();
  PublishManifest(Manifest(20, "1.2.3"));
  impl->update(true);
  impl->update(true);  // the same manifest again: the floors are inclusive
  ASSERT_EQ(sink.events().size(), 2u);
  for (Event const& event : sink.events()) EXPECT_EQ(event.status, Event::Available);
  std::string const stored = impl->state["update"];

  json other = Manifest(20, "1.2.3");
  other["sha256"] = std::string(64, 'b');
  PublishManifest(other);
  impl->update(true);
  EXPECT_EQ(Last().status, Event::Failed);
  EXPECT_EQ(Last().message, message::kUpdateUnavailable);
  EXPECT_EQ(impl->state["update"], stored);

  PublishManifest(Manifest(15, "1.0.0"));  // newer than the running build, but below the floor
  impl->update(true);
  EXPECT_EQ(Last().status, Event::Failed);
  EXPECT_EQ(Last().message, message::kUpdateRefused);
  EXPECT_EQ(impl->state["update"], stored);
  EXPECT_EQ(impl->state["highBuild"], 20);
}

TEST_F(Checks, UnpublishedAndFailingDocuments) {
  auto impl = Make();
  impl->update(true);
  impl->notices(false);
  PublishManifest(Manifest(20, "1.2.3"), "500");
  download::Publish("notices.json", "{}", "500");
  impl->update(true);
  impl->notices(false);
  std::vector<Event> const events = sink.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].status, Event::Unpublished);
  EXPECT_EQ(events[0].message, message::kUpdateUnpublished);
  EXPECT_EQ(events[1].status, Event::Unpublished);
  EXPECT_EQ(events[1].message, message::kNoticesUnpublished);
  EXPECT_FALSE(events[1].userInitiated);
  EXPECT_EQ(events[2].status, Event::Failed);
  EXPECT_EQ(events[2].message, message::kUpdateUnavailable);
  EXPECT_EQ(events[3].status, Event::Failed);
  EXPECT_EQ(events[3].message, message::kNoticesUnavailable);
  EXPECT_EQ(impl->state, detail::defaultState());
}

TEST_F(Checks, NoticesApplyByBuildAndAreMarkedRead) {
  auto impl = Make();
  // Before any feed was accepted a marking records nothing and reports nothing.
  EXPECT_ANY_THROW(impl->read({"n1"}));
  EXPECT_TRUE(sink.events().empty());

  json feed = release::Feed(kNow);
  PublishFeed(feed);
  impl->notices(true);
  Event event = Last();
  EXPECT_EQ(event.status, Event::Done);
  EXPECT_EQ(event.message, message::kNotices);
  ASSERT_EQ(event.notices.size(), 1u);  // n2 is for builds 5 to 9
  EXPECT_EQ(event.notices[0].id, "n1");
  EXPECT_EQ(event.unread, 1);
  EXPECT_EQ(event.validUntil, kNow + 86400);

  json seen = json::array();
  for (int i = 0; i < 200; ++i) seen.push_back("old" + std::to_string(i));
  impl->state["seen"] = seen;
  impl->read({"n2", "n1", "unknown", "n1"});
  event = Last();
  EXPECT_EQ(event.unread, 0);
  EXPECT_EQ(event.validUntil, kNow + 86400);
  std::vector<std::string> stored = impl->state["seen"];
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front(), "old1");
  EXPECT_EQ(stored.back(), "n1");
  impl->read({"n1"});  // already there: moved to the end, not added twice
  stored = impl->state["seen"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "n1"), 1);

  // A feed for other builds only is still stored.
  for (json& notice : feed["notices"]) {
    notice["minBuild"] = 50;
    notice["maxBuild"] = 100;
  }
  PublishFeed(feed);
  impl->notices(true);
  EXPECT_EQ(Last().message, message::kNoNotices);
  EXPECT_TRUE(Last().notices.empty());
  EXPECT_EQ(Last().validUntil, kNow + 86400);
  EXPECT_FALSE(impl->state["notices"].get<std::string>().empty());

  // After the stored feed has expired, nothing is marked.
  size_t const count = sink.events().size();
  now = kNow + 86401;
  EXPECT_ANY_THROW(impl->read({"n1"}));
  EXPECT_EQ(sink.events().size(), count);
}

TEST_F(Checks, TheScheduleRunsBothChecksAfterTheGraceAndMendsAFastClock) {
  PublishManifest(Manifest(20, "1.2.3"));
  PublishFeed(release::Feed(kNow));
  auto impl = Make();
  steady = impl->started + std::chrono::seconds(59);
  size_t const mark = download::RequestMark();
  impl->tickJob();
  EXPECT_TRUE(download::RequestsSince(mark).empty());
  EXPECT_TRUE(sink.events().empty());

  steady = impl->started + std::chrono::seconds(60);
  impl->tickJob();
  std::vector<Event> events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::UpdateCheck);
  EXPECT_EQ(events[0].status, Event::Available);
  EXPECT_FALSE(events[0].userInitiated);
  EXPECT_EQ(events[1].kind, Event::NoticeCheck);
  EXPECT_EQ(impl->state["nextUpdate"], kNow + 86400);
  EXPECT_EQ(impl->state["nextNotices"], kNow + 10800);
  impl->tickJob();  // nothing is due
  EXPECT_EQ(sink.events().size(), 2u);

  // A clock that ran ten years ahead left its next times there; they are due at once.
  impl->state["nextUpdate"] = kNow + 10 * 365 * 86400;
  impl->state["nextNotices"] = kNow + 10 * 365 * 86400;
  impl->tickJob();
  EXPECT_EQ(sink.events().size(), 4u);
  EXPECT_EQ(impl->state["nextUpdate"], kNow + 86400);
}

TEST_F(Checks, ARestartRestoresWhatIsStillValid) {
  PublishManifest(Manifest(20, "1.2.3"));
  PublishFeed(release::Feed(kNow));
  {
    auto impl = Make();
    impl->update(true);
    impl->notices(true);
  }
  size_t const before = sink.events().size();
  {
    auto impl = Make();
    impl->restoreCached();
    std::vector<Event> const events = sink.events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].status, Event::Available);
    EXPECT_EQ(events[before].message, message::kUpdateRestored);
    EXPECT_FALSE(events[before].userInitiated);
    EXPECT_EQ(events[before + 1].kind, Event::NoticeCheck);
    EXPECT_EQ(events[before + 1].status, Event::Done);
    EXPECT_EQ(events[before + 1].unread, 1);
  }
  now = kNow + 86401;  // both have expired
  auto impl = Make();
  json const state = impl->state;
  impl->restoreCached();
  EXPECT_EQ(sink.events().size(), before + 2);
  EXPECT_EQ(impl->state, state);
}

// A state kept by an earlier build whose documents this build cannot read: signed under another key,
// or a manifest for another download host. They are set aside; the floors they raised still hold.
TEST_F(Checks, KeptDocumentsThatNoLongerVerifyAreSetAsideButTheirFloorsStay) {
  json otherHost = Manifest(20, "1.2.3");
  otherHost["url"] = "https://old-downloads.wendrake.invalid/windows/Wendrake-1.2.3-x64.zip";
  struct Case {
    char const* name;
    std::string update;
    std::string notices;
  } const cases[] = {
      {"another key", ForeignEnvelope(Manifest(20, "1.2.3").dump()), ForeignEnvelope(release::Feed(kNow).dump())},
      {"another host", release::Envelope(otherHost.dump()), ForeignEnvelope(release::Feed(kNow).dump())},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW((release::ReleaseFolder(local.path()) + L"\\state.dpapi").c_str());
    auto impl = Make();
    impl->state["highBuild"] = 20;
    impl->state["highUpdateIssued"] = kNow - 60;
    impl->state["highNoticeIssued"] = kNow - 60;
    impl->state["update"] = c.update;
    impl->state["notices"] = c.notices;
    impl->save();
    auto kept = Make();
    size_t const before = sink.events().size();
    kept->restoreCached();  // restores nothing, and nothing fails
    EXPECT_ANY_THROW(kept->read({"n1"}));
    ASSERT_EQ(sink.events().size(), before);

    // Older than the floors: refused, and the kept state stays as it was.
    json older = Manifest(20, "1.2.3");
    older["issued"] = kNow - 61;
    PublishManifest(older);
    kept->update(true);
    EXPECT_EQ(Last().message, message::kUpdateRefused);
    PublishManifest(Manifest(19, "1.2.2"));
    kept->update(true);
    EXPECT_EQ(Last().message, message::kUpdateRefused);
    json feed = release::Feed(kNow);
    feed["issued"] = kNow - 61;
    PublishFeed(feed);
    kept->notices(true);
    EXPECT_EQ(Last().message, message::kNoticesRefused);
    EXPECT_EQ(kept->state["update"], c.update);
    EXPECT_EQ(kept->state["notices"], c.notices);

    // Signed with the build's key and not older: accepted, and kept in place of the old ones.
    PublishManifest(Manifest(20, "1.2.3"));
    kept->update(true);
    EXPECT_EQ(Last().status, Event::Available);
    EXPECT_EQ(Last().message, message::kUpdateAvailable);
    PublishFeed(release::Feed(kNow));
    kept->notices(true);
    EXPECT_EQ(Last().message, message::kNotices);
    EXPECT_NE(kept->state["update"], c.update);
    EXPECT_NE(kept->state["notices"], c.notices);
    kept->read({"n1"});
    EXPECT_EQ(Last().unread, 0);
  }
}

// A record whose text is near its limit (control characters are stored six bytes each) cannot take
// another document: the check fails, and the state in memory stays what it was.
TEST_F(Checks, AFailedSaveLeavesTheStateAsItWas) {
  PublishManifest(Manifest(20, "1.2.3"));
  PublishFeed(release::Feed(kNow));
  auto impl = Make();
  impl->state["notices"] = std::string(32700, '\x01');
  json const before = impl->state;
  impl->update(true);
  EXPECT_EQ(Last().status, Event::Failed);
  EXPECT_EQ(Last().message, message::kUpdateUnavailable);
  EXPECT_TRUE(impl->state == before);

  impl->state = detail::defaultState();
  impl->state["update"] = std::string(32700, '\x01');
  json const other = impl->state;
  impl->notices(true);
  EXPECT_EQ(Last().status, Event::Failed);
  EXPECT_EQ(Last().message, message::kNoticesUnavailable);
  EXPECT_TRUE(impl->state == other);
}

// A state file that cannot be read is retried by the next job; once it is repaired, that job restores
// the stored documents first and then runs.
TEST_F(Checks, AStateFileRepairedWhileTheManagerRunsIsRestoredByTheNextJob) {
  PublishManifest(Manifest(20, "1.2.3"));
  PublishFeed(release::Feed(kNow));
  {
    auto impl = Make();
    impl->update(true);
    impl->notices(true);
  }
  std::wstring const path = release::ReleaseFolder(local.path()) + L"\\state.dpapi";
  std::vector<uint8_t> const good = ReadBytes(path);
  WriteBytes(path, {'b', 'a', 'd'});
  size_t const before = sink.events().size();

  Manager manager(10, "0.1.3", sink.callback(), seams);
  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(before + 1));
  EXPECT_EQ(sink.events()[before].message, message::kStateUnusable);

  WriteBytes(path, good);
  manager.checkNotices();
  ASSERT_TRUE(sink.waitForCount(before + 4));
  std::vector<Event> const events = sink.events();
  EXPECT_EQ(events[before + 1].message, message::kUpdateRestored);
  EXPECT_EQ(events[before + 2].kind, Event::NoticeCheck);
  EXPECT_TRUE(events[before + 2].message.empty());
  EXPECT_EQ(events[before + 3].message, message::kNotices);
  EXPECT_TRUE(events[before + 3].userInitiated);
}

// Without libsodium beside the program, each check fails as one that could not be made.
TEST_F(Checks, WithoutLibsodiumBothChecksFail) {
  PublishManifest(Manifest(20, "1.2.3"));
  ScratchFolder place(L"release-no-sodium");
  ASSERT_TRUE(CopyFileW((ProgramDirectory() + L"\\release_sodium_probe.exe").c_str(), (place / L"probe.exe").c_str(),
                        FALSE));
  ProgramRun const run = RunProgram(place / L"probe.exe", L"--checks \"" + local.path() + L"\"");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.out, "0 3 1\n1 3 1\n") << run.err;
}

TEST_F(Checks, DestroyingTheManagerEndsADribblingCheck) {
  PublishManifest(Manifest(20, "1.2.3"), "dribble");
  auto manager = std::make_unique<Manager>(10, "0.1.3", sink.callback(), seams);
  size_t const mark = download::RequestMark();
  manager->checkUpdates();
  ULONGLONG const wait = GetTickCount64();
  while (download::RequestsSince(mark).empty() && GetTickCount64() - wait < 10000) Sleep(20);
  ULONGLONG const start = GetTickCount64();
  manager.reset();
  EXPECT_LT(GetTickCount64() - start, 6500u);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].status, Event::Failed);
}

}  // namespace
