// The release manager's facade, queue and worker under Wine, through an event sink and a gate that
// holds the worker before a job, over a scratch local data folder.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "services/release/manager_impl.h"
#include "tests/services/release_test_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::services::release;
using namespace wendrake::testing;
using release::Sink;

// Holds the worker in beforeJob until opened; records the kind of every job that reached it.
class Gate {
 public:
  std::function<void(JobKind)> hook() {
    return [this](JobKind kind) {
      std::unique_lock<std::mutex> lock(mutex_);
      reached_.push_back(kind);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitReached(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_.size() >= count; });
  }
  std::vector<JobKind> reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<JobKind> reached_;
};

size_t ThreadCount() {
  wendrake::common::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  size_t count = 0;
  THREADENTRY32 entry{sizeof entry};
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

bool IsStateUnusable(Event const& event, int32_t kind) {
  return event.kind == kind && event.status == Event::Failed && event.userInitiated &&
         event.message == message::kStateUnusable && !event.release && event.notices.empty() && event.unread == 0 &&
         event.validUntil == 0;
}

class ReleaseManager : public ::testing::Test {
 protected:
  ScratchFolder local{L"release-manager"};
  Sink sink;
  Gate gate;
  Seams seams = release::ScratchSeams(local.path());
};

TEST_F(ReleaseManager, RefusesBadArgumentsBeforeAnyThreadStarts) {
  size_t const before = ThreadCount();
  struct Case {
    int64_t build;
    std::string version;
    bool withCallback;
    std::string what;
    bool invalidArgument;
  } const cases[] = {
      {0, "0.1.3", true, "release_manager", true},
      {-5, "0.1.3", true, "release_manager", true},
      {10, "0.1.3", false, "release_manager", true},
      {10, "0.1", true, "version", false},
      {10, "0.1.3 ", true, "version", false},
  };
  for (Case const& c : cases) {
    auto const make = [&] { Manager(c.build, c.version, c.withCallback ? sink.callback() : nullptr, seams); };
    try {
      make();
      ADD_FAILURE() << c.build << " " << c.version << " was accepted";
    } catch (std::invalid_argument const& error) {
      EXPECT_TRUE(c.invalidArgument) << c.version;
      EXPECT_EQ(std::string(error.what()), c.what);
    } catch (std::runtime_error const& error) {
      EXPECT_FALSE(c.invalidArgument) << c.version;
      EXPECT_EQ(std::string(error.what()), c.what);
    }
  }
  EXPECT_EQ(ThreadCount(), before);
  // Construction itself touches no disk.
  EXPECT_TRUE(ListFolder(local.path()).empty());
  { Manager manager(10, "0.1.3", sink.callback(), seams); }
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ReleaseManager, AWaitingKindIsNotQueuedTwiceButTheRunningOneIsNot) {
  seams.beforeJob = gate.hook();
  Manager manager(10, "0.1.3", sink.callback(), seams);
  manager.checkUpdates();
  ASSERT_TRUE(gate.waitReached(1));  // the first check is running now
  manager.checkUpdates();            // waits
  manager.checkUpdates();            // a duplicate of a waiting kind
  manager.checkNotices();
  manager.checkNotices();
  gate.open();
  ASSERT_TRUE(sink.waitForCount(3));
  ASSERT_TRUE(gate.waitReached(3));
  EXPECT_EQ(gate.reached(), (std::vector<JobKind>{JobKind::Update, JobKind::Update, JobKind::Notices}));
  std::vector<Event> const events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  // Each check ends on its own. How it ends depends on whether the loopback download host is up at
  // that moment and on the feeds an earlier test of the run left on it (it fails, finds nothing
  // published, or reads a leftover signed feed); the queue is what counts here.
  int32_t const kinds[] = {Event::UpdateCheck, Event::UpdateCheck, Event::NoticeCheck};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, kinds[i]);
    EXPECT_TRUE(events[i].status != Event::Launched && events[i].status != Event::Cancelled) << events[i].status;
    EXPECT_TRUE(events[i].userInitiated);
  }
}

TEST_F(ReleaseManager, ASecondListToMarkReadIsDroppedWhileTheFirstWaits) {
  Manager::Impl impl(10, "0.1.3", sink.callback(), seams);  // no worker: the queue only
  Release release;
  release.version = "9.9.9";
  std::vector<std::string> const a{"A"}, b{"B"};
  impl.enqueue(JobKind::Read, nullptr, &a);
  impl.enqueue(JobKind::Read, nullptr, &b);
  impl.enqueue(JobKind::Install, &release, nullptr);
  impl.enqueue(JobKind::Tick, nullptr, nullptr);
  impl.enqueue(JobKind::Tick, nullptr, nullptr);
  ASSERT_EQ(impl.queue.size(), 3u);
  EXPECT_EQ(impl.queue[0].kind, JobKind::Read);
  EXPECT_EQ(impl.queue[0].ids, std::vector<std::string>{"A"});
  EXPECT_EQ(impl.queue[1].kind, JobKind::Install);
  EXPECT_EQ(impl.queue[1].release.version, "9.9.9");
  EXPECT_TRUE(impl.queue[1].ids.empty());
  EXPECT_EQ(impl.queue[2].kind, JobKind::Tick);
}

TEST_F(ReleaseManager, ACallbackThatThrowsStillGetsLaterEvents) {
  Manager manager(10, "0.1.3",
                  [&, forward = sink.callback()](Event event) {
                    forward(std::move(event));
                    throw std::runtime_error("receiver");
                  },
                  seams);
  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(1));
  manager.checkNotices();
  ASSERT_TRUE(sink.waitForCount(2));
  EXPECT_EQ(sink.events()[0].kind, Event::UpdateCheck);
  EXPECT_EQ(sink.events()[1].kind, Event::NoticeCheck);
}

TEST_F(ReleaseManager, JobsStillWaitingWhenTheManagerGoesNeverRun) {
  seams.beforeJob = gate.hook();
  auto manager = std::make_unique<Manager>(10, "0.1.3", sink.callback(), seams);
  manager->tick();
  ASSERT_TRUE(gate.waitReached(1));
  manager->checkUpdates();
  manager->checkNotices();
  manager->markRead({"A"});
  std::thread destroyer([&] { manager.reset(); });
  // The destructor marks the manager stopping at once and then waits for the running job.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gate.open();
  destroyer.join();
  EXPECT_EQ(gate.reached(), std::vector<JobKind>{JobKind::Tick});
  EXPECT_TRUE(sink.events().empty());
}

// The destructor's stop must reach a worker that is between its look at the queue and its wait; a
// wake-up lost there would leave the join waiting forever. The window is small, hence many rounds
// (about 5 s under Wine).
TEST_F(ReleaseManager, ManyManagersStopAtOnceWhateverTheWorkerIsDoing) {
  seams.initializeCom = [] { return false; };  // every job fails at once: the worker is mostly waiting
  for (int i = 0; i < 5000; ++i) {
    Manager manager(10, "0.1.3", [](Event) {}, seams);
    if (i % 2) manager.tick();
  }
}

TEST_F(ReleaseManager, WithoutComUserJobsReportAnUnusableStateAndNothingIsMade) {
  int comCalls = 0;
  seams.initializeCom = [&] {
    ++comCalls;
    return false;
  };
  Manager manager(10, "0.1.3", sink.callback(), seams);
  manager.tick();
  manager.markRead({"A"});
  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(1));
  manager.tick();
  manager.markRead({"A"});
  manager.checkUpdates();
  ASSERT_TRUE(sink.waitForCount(2));
  std::vector<Event> const events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  for (Event const& event : events) EXPECT_TRUE(IsStateUnusable(event, Event::UpdateCheck));
  EXPECT_TRUE(ListFolder(local.path()).empty());
  EXPECT_EQ(comCalls, 1);  // never retried
}

TEST_F(ReleaseManager, AnUnreadableStateFileIsRetriedForEachJobAndKept) {
  std::wstring path = local.path();
  for (wchar_t const* level : kReleaseLevels) {
    path += L"\\";
    path += level;
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  }
  std::vector<uint8_t> const garbage{'n', 'o', 't', ' ', 'd', 'p', 'a', 'p', 'i'};
  WriteBytes(path + L"\\state.dpapi", garbage);

  Manager manager(10, "0.1.3", sink.callback(), seams);
  for (size_t round = 1; round <= 2; ++round) {
    manager.tick();
    manager.markRead({"A"});
    manager.checkNotices();
    ASSERT_TRUE(sink.waitForCount(round));
  }
  std::vector<Event> const events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  for (Event const& event : events) EXPECT_TRUE(IsStateUnusable(event, Event::NoticeCheck));
  EXPECT_EQ(ReadBytes(path + L"\\state.dpapi"), garbage);
  EXPECT_EQ(ListFolder(path), std::vector<std::wstring>{L"state.dpapi"});
}

}  // namespace
