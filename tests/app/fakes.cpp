/*
 * Replaces the speech player, the local lookup and the release manager with recording fakes for
 * the companion's tests. Each fake appends named steps and inputs to one shared Record under its
 * mutex; tests read that record through Steps() and clear it with Reset(). Constructing a Speech
 * or a Manager installs its callback and a Reporter thread in globals under g_mutex, and
 * destroying it removes them again. ReportSpeech and ReportRelease hand an event to that thread
 * and wait until the callback has run, so events reach the companion from a thread other than the
 * test's.
 */
#include "tests/app/fakes.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/broker.h"
#include "app/lookup.h"

namespace wendrake::tests::fakes {

namespace {

// A thread of the fake's own that runs what a test hands it, one piece at a time.
class Reporter {
 public:
  // thread_ is declared last, so the mutex, condition variable and queue are already constructed
  // when run() starts using them on the new thread.
  Reporter() : thread_([this] { run(); }) {}
  // Sets stop_ under the lock so run() and any waiting deliver() see it. Pieces still queued are
  // dropped, and the join returns once run() has left its loop.
  ~Reporter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Returns once `work` has run.
  void deliver(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    // run() takes pieces in FIFO order and increments done_ after each one, so done_ >= target
    // means this piece and every earlier one have run. Example: callers queue targets 1 and 2; the
    // second returns only after done_ reaches 2.
    size_t const target = ++queued_;
    work_.push_back(std::move(work));
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= target || stop_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Wakes for new work or for stop. Stop wins even when work is still queued.
      changed_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (stop_) return;
      auto work = std::move(work_.front());
      work_.pop_front();
      // The lock is released while the work runs, so other callers can queue and wait meanwhile
      // and the work can call back into code that takes this mutex.
      lock.unlock();
      work();
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  size_t queued_ = 0;
  size_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The living fake objects' reporters and callbacks.
std::mutex g_mutex;
// Non-null only while a fake Speech or Manager exists. ReportSpeech and ReportRelease return false
// when these are null.
std::unique_ptr<Reporter> g_speech;
std::unique_ptr<Reporter> g_release;
std::function<void(app::learning::SpeechEvent)> g_speechCallback;
std::function<void(services::release::Event)> g_releaseCallback;

// Appends to the shared record under its mutex, so steps from the test thread and from the
// reporter threads keep one order.
void Step(std::string step) {
  std::lock_guard lock(Recorded().mutex);
  Recorded().steps.push_back(std::move(step));
}

}  // namespace

// A function-local static: one record shared by every fake and every test in the process.
Record& Recorded() {
  static Record record;
  return record;
}

void Reset() {
  Record& record = Recorded();
  std::lock_guard lock(record.mutex);
  record.steps.clear();
  record.played.clear();
  record.ticks = 0;
  record.managerThrows = false;
  record.mutexHeldAtSpeechEnd = false;
  record.lookupAnswer.clear();
}

std::vector<std::string> Steps() {
  std::lock_guard lock(Recorded().mutex);
  return Recorded().steps;
}

// g_mutex stays held while deliver() waits. The Speech destructor also takes g_mutex, so it cannot
// tear the reporter down while this delivery is in flight.
bool ReportSpeech(app::learning::SpeechEvent event) {
  std::lock_guard lock(g_mutex);
  if (!g_speech) return false;
  g_speech->deliver([event] { g_speechCallback(event); });
  return true;
}

bool ReportRelease(services::release::Event event) {
  std::lock_guard lock(g_mutex);
  if (!g_release) return false;
  g_release->deliver([event] { g_releaseCallback(event); });
  return true;
}

}  // namespace wendrake::tests::fakes

namespace wendrake::app::learning {

using tests::fakes::Recorded;
using tests::fakes::Step;

// Replacing g_speech destroys any earlier reporter, which joins its thread, so only the latest
// Speech receives reports.
Speech::Speech(std::function<void(SpeechEvent)> report) : callback(std::move(report)) {
  std::lock_guard lock(tests::fakes::g_mutex);
  tests::fakes::g_speechCallback = callback;
  tests::fakes::g_speech = std::make_unique<tests::fakes::Reporter>();
  Step("speech");
}

// The callback and reporter are cleared first, so no report reaches an object that is going away.
// Then it records whether the broker's per-user named mutex can still be opened, which succeeds
// only while some handle to it is open.
Speech::~Speech() {
  {
    std::lock_guard lock(tests::fakes::g_mutex);
    tests::fakes::g_speech.reset();
    tests::fakes::g_speechCallback = nullptr;
  }
  std::wstring const mutexName = L"Global\\WendrakeLearning-" + CurrentUserSid() + L"-Broker";
  common::MutexHandle held(OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()));
  {
    std::lock_guard lock(Recorded().mutex);
    Recorded().mutexHeldAtSpeechEnd = static_cast<bool>(held);
  }
  Step("speech destroyed");
}

// Returns the incremented request counter, so successive plays get 1, 2, 3. Stop() also increments
// it, so a Play after Stop skips one number. The callback argument is ignored.
uint64_t Speech::Play(std::wstring spoken, std::function<bool()>) {
  {
    std::lock_guard lock(Recorded().mutex);
    Recorded().played.push_back(spoken);
  }
  return ++request;
}

void Speech::Stop() {
  ++request;
  Step("speech stopped");
}

void Speech::Run() {}

std::wstring LookupLocal(std::wstring const& word) {
  // The word is narrowed one wide character at a time into the step text. The answer is whatever
  // the test stored in lookupAnswer, empty after Reset().
  Step("lookup " + std::string(word.begin(), word.end()));
  std::lock_guard lock(Recorded().mutex);
  return Recorded().lookupAnswer;
}

}  // namespace wendrake::app::learning

namespace wendrake::services::release {

using tests::fakes::Recorded;
using tests::fakes::Step;

class Manager::Impl {};

// managerThrows is checked before anything is installed, so a throwing construction leaves no
// reporter, no callback and no "manager" step.
Manager::Manager(int64_t, std::string, std::function<void(Event)> callback) {
  {
    std::lock_guard lock(Recorded().mutex);
    if (Recorded().managerThrows) throw std::runtime_error("release_manager");
  }
  std::lock_guard lock(tests::fakes::g_mutex);
  tests::fakes::g_releaseCallback = std::move(callback);
  tests::fakes::g_release = std::make_unique<tests::fakes::Reporter>();
  Step("manager");
}

// Mirrors the Speech destructor: callback and reporter are removed under g_mutex before the step
// is recorded.
Manager::~Manager() {
  {
    std::lock_guard lock(tests::fakes::g_mutex);
    tests::fakes::g_release.reset();
    tests::fakes::g_releaseCallback = nullptr;
  }
  Step("manager destroyed");
}

void Manager::tick() {
  std::lock_guard lock(Recorded().mutex);
  ++Recorded().ticks;
}
void Manager::checkUpdates() { Step("checkUpdates"); }
void Manager::checkNotices() { Step("checkNotices"); }
void Manager::install(Release const& release) { Step("install " + release.version); }
void Manager::cancelInstall() {}
// Joins the ids with a comma after a space. Example: {"a","b"} gives "markRead a,b"; an empty list
// gives just "markRead".
void Manager::markRead(std::vector<std::string> const& ids) {
  std::string step = "markRead";
  for (size_t i = 0; i < ids.size(); ++i) step += (i == 0 ? " " : ",") + ids[i];
  Step(step);
}

}  // namespace wendrake::services::release
