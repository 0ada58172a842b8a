// Reading English aloud on a thread of its own, so that the UI thread never waits for a voice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace wendrake::app::learning {

// A report of the speech thread about one request.
struct SpeechEvent {
  uint64_t request = 0;
  bool playing = false;  // false: ended, stopped, replaced or not started
  std::wstring message;  // why a request was not read; empty otherwise
};

// The speech thread reads a text only when it has 1 to 4096 UTF-16 units, no NUL and at least one
// ASCII letter; the UI thread asks the same before it shows a reading, since a dropped text is
// never reported.
inline bool IsReadable(std::wstring_view text) {
  if (text.empty() || text.size() > 4096 || text.find(L'\0') != std::wstring_view::npos) return false;
  for (wchar_t c : text) {
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) return true;
  }
  return false;
}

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
