// A companion App in the test process, whose test thread is its UI thread: real per-user pipe and
// mutex, packets from packet_sender.exe (another process, which owns the foreground), the cloud
// client against the loopback service, and fakes for speech, the local lookup and the release
// manager. Timers go through the test seams; a test fires one with WM_TIMER.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "tests/support/gui.h"
#include "tests/support/packet_sender/sender_process.h"

namespace wendrake::tests {

inline constexpr char kStream[] = "00112233445566778899aabbccddeeff";

// Holds the worker before each job while `holding`; `pass` lets one job through.
class Gate {
 public:
  void arrive();
  void hold();
  void release();
  void pass();
  // Waits until `count` jobs in all have reached the gate.
  bool waitArrived(int count);
  int arrived();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int passes_ = 0;
  int arrived_ = 0;
};

class CompanionFixture : public ::testing::Test {
 public:
  using Clock = std::chrono::steady_clock;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A companion with cloud learning on.
  void start();
  // Quits as the control message does and ends the loop; true when WM_QUIT came.
  bool quit();

  // Runs the test thread's messages until `done` holds; false after `patience`.
  template <typename Done>
  bool pumpUntil(Done done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    return wendrake::testing::PumpUntil(done, patience, &quitSeen);
  }
  void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
  }

  // One packet from the sender, through the pipe, until the UI has drained it.
  void send(std::string const& type, std::string const& text);
  void sentence(std::string const& text) { send("sentence", text); }

  void fireTimer(UINT_PTR id) { SendMessageW(app->settingsWindow, WM_TIMER, id, 0); }
  bool timerSet(UINT_PTR id) const { return timers.count(id) != 0; }

  // The translation's result has been drained.
  bool translated();
  // Waits without pumping until the inbox holds an event.
  bool waitInbox();
  size_t inboxSize();
  app::UiEvent translationEvent(services::LearningResult result);

  static SenderProcess* sender;
  std::map<UINT_PTR, UINT> timers;
  std::map<UINT_PTR, int> timerStarts;
  int64_t now = 1800000000;
  Gate gate;
  std::wstring pipeName;
  uint64_t generation = 0;
  bool quitSeen = false;
  std::unique_ptr<app::App> app;
};

}  // namespace wendrake::tests
