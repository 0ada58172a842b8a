// Fakes that the companion's tests link instead of reading aloud, the local lookup and the release
// manager: they record what the companion asks of them and report, on a thread of their own, what a
// test hands them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/speech.h"
#include "services/release/manager.h"

namespace wendrake::tests::fakes {

struct Record {
  std::mutex mutex;
  // What happened, in order: "manager", "manager destroyed", "speech", "speech stopped",
  // "speech destroyed", "lookup <word>", "checkUpdates", "checkNotices", "install <version>",
  // "markRead <id>,<id>,...".
  std::vector<std::string> steps;
  std::vector<std::wstring> played;  // texts given to Speech::Play
  int ticks = 0;
  bool managerThrows = false;
  bool mutexHeldAtSpeechEnd = false;
  std::wstring lookupAnswer;
};

Record& Recorded();
void Reset();
std::vector<std::string> Steps();

// Hands a report to the living speech object's or release manager's callback, from the fake's own
// thread; returns once it has been delivered (false when there is no such object).
bool ReportSpeech(app::learning::SpeechEvent event);
bool ReportRelease(services::release::Event event);

}  // namespace wendrake::tests::fakes
