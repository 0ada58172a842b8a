// Reading English aloud on a thread of its own, so that the UI thread never waits for a voice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wendrake::app::learning {

// A report of the speech thread about one request.
struct SpeechEvent {
  uint64_t request = 0;
  bool playing = false;  // false: ended, stopped, replaced or not started
  std::wstring message;  // why a request was not read; empty otherwise
};

class Speech {
 public:
  // Starts the speech thread; throws std::system_error when it cannot be started.
  explicit Speech(std::function<void(SpeechEvent)> callback);
  ~Speech();
  Speech(Speech const&) = delete;
  Speech& operator=(Speech const&) = delete;

  // The id of the new request, which replaces any waiting or playing one.
  uint64_t Play(std::wstring text, std::function<bool()> stillWanted);
  void Stop();

 private:
  void Run();

  std::function<void(SpeechEvent)> callback;
  std::mutex mutex;
  std::condition_variable wake;
  std::wstring text;
  std::function<bool()> predicate;
  bool stopping = false;
  bool pending = false;
  std::atomic<uint64_t> request{0};
  std::thread thread;
};

}  // namespace wendrake::app::learning
