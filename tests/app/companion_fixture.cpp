/*
 * Implements the Gate that the App's worker calls before each job, and the per-test companion
 * setup. One sender process is shared by the suite, while each test builds an App whose seams
 * record timers into maps, read the clock from `now` and stop at the gate. Packets are delivered
 * through the per-user pipe. start must run before send or quit.
 */
#include "tests/app/companion_fixture.h"

#include "ime/learning_channel.h"
#include "tests/app/fakes.h"
#include "tests/support/cloud_fixture.h"

namespace wendrake::tests {

void Gate::arrive() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  changed_.notify_all();
  // A held gate waits until pass adds a credit; release lets every waiter through without spending
  // one.
  changed_.wait(lock, [&] { return !holding_ || passes_ > 0; });
  // A credit is spent only while still holding; after release, passes_ is left unchanged.
  if (holding_) --passes_;
}

void Gate::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void Gate::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

void Gate::pass() {
  {
    std::lock_guard lock(mutex_);
    ++passes_;
  }
  changed_.notify_all();
}

bool Gate::waitArrived(int count) {
  std::unique_lock lock(mutex_);
  // Returns false if 20 seconds pass before `count` arrivals.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count; });
}

int Gate::arrived() {
  std::lock_guard lock(mutex_);
  return arrived_;
}

SenderProcess* CompanionFixture::sender = nullptr;

void CompanionFixture::SetUpTestSuite() {
  testing::cloud::InstallFixtureIdentity();
  sender = new SenderProcess(L"");
}

void CompanionFixture::TearDownTestSuite() {
  delete sender;
  sender = nullptr;
}

void CompanionFixture::SetUp() {
  fakes::Reset();
  testing::cloud::SetMode("normal");
  ASSERT_NE(TestWindow(), nullptr);
  start();
  ASSERT_TRUE(sender->takeForeground());
}

void CompanionFixture::TearDown() { quit(); }

void CompanionFixture::start() {
  app::detail::AppSeams seams;
  seams.setTimer = [this](UINT_PTR id, UINT ms) {
    timers[id] = ms;
    ++timerStarts[id];
  };
  seams.killTimer = [this](UINT_PTR id) { timers.erase(id); };
  seams.unixNow = [this] { return now; };
  seams.beforeJob = [this](int32_t) { gate.arrive(); };
  app = std::make_unique<app::App>(GetModuleHandleW(nullptr), std::move(seams));
  ASSERT_EQ(app->Start(false), app::App::kRunning);
  pipeName = L"\\\\.\\pipe\\WendrakeLearning-" + app->userSid;
  app->cloudLearning = true;
  app->Invalidate(false);
}

bool CompanionFixture::quit() {
  if (!app) return true;
  // Released first so a worker held at the gate does not block the quit.
  gate.release();
  PostMessageW(app->settingsWindow, app::kQuitMessage, 0, 0);
  bool const ended = pumpUntil([&] { return quitSeen; });
  app.reset();
  MSG message;
  // Drops any WM_QUIT left in the queue so it does not reach later message loops on this thread.
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  return ended;
}

void CompanionFixture::send(std::string const& type, std::string const& text) {
  ASSERT_TRUE(WaitNamedPipeW(pipeName.c_str(), 20000)) << GetLastError();
  // The pre-increment gives each packet a fresh generation, so the first one is 1.
  std::string const packet = ime::Packet(type, kStream, ++generation, text, 120, 240);
  // Captured before sending, so arrival is seen once drainedSerial passes this value.
  uint64_t const before = app->inputSerial;
  ASSERT_EQ(sender->command("send " + Hex(packet)).rfind("handled ", 0), 0u);
  ASSERT_TRUE(pumpUntil([&] { return app->drainedSerial > before; })) << "the packet did not arrive";
}

bool CompanionFixture::translated() {
  return pumpUntil([&] { return !app->translationPending; }, std::chrono::seconds(30));
}

bool CompanionFixture::waitInbox() {
  auto const deadline = Clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms without pumping, so only another thread can fill the inbox here.
  while (inboxSize() == 0) {
    if (Clock::now() > deadline) return false;
    Sleep(5);
  }
  return true;
}

size_t CompanionFixture::inboxSize() {
  std::lock_guard lock(app->inboxMutex);
  return app->inbox.size();
}

app::UiEvent CompanionFixture::translationEvent(services::LearningResult result) {
  app::UiEvent event;
  event.kind = app::UiEvent::Translation;
  // Stamped with the current ticket and input serial, so the event matches the round in progress.
  event.ticket = app->round.Ticket();
  event.inputSerial = app->inputSerial;
  event.translation = std::move(result);
  return event;
}

}  // namespace wendrake::tests
