// The test's side of packet_sender.exe and the other command-line helpers: starts one, sends it one
// command at a time and returns its answer.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/handles.h"
#include "common/hex.h"

namespace wendrake::tests {

// A helper program of the tests that takes one command per line on stdin and answers each with one
// line on stdout, after a first line that starts with "ready".
class CommandProcess {
 public:
  // Starts `program` with `arguments` and waits up to 30 s for its first line; throws when it does not
  // come or does not start with "ready".
  CommandProcess(std::wstring const& program, std::wstring const& arguments);
  // Sends "quit" and waits up to 10 s for the end (then ends it by force).
  virtual ~CommandProcess();
  CommandProcess(CommandProcess const&) = delete;
  CommandProcess& operator=(CommandProcess const&) = delete;

  // One command line; its answer, or "" when none came within `timeoutMs`.
  std::string command(std::string const& line, DWORD timeoutMs = 20000);

  // The first line ("ready ...").
  std::string const& greeting() const { return greeting_; }
  DWORD processId() const { return processId_; }
  int64_t creationTime() const { return creationTime_; }
  HANDLE process() const { return process_.get(); }

 private:
  std::string nextLine(DWORD timeoutMs);
  void readLines();

  common::KernelHandle process_;
  common::FileHandle input_;   // the program's stdin
  common::FileHandle output_;  // the program's stdout
  DWORD processId_ = 0;
  int64_t creationTime_ = 0;
  std::string greeting_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

// packet_sender.exe beside the test program.
class SenderProcess : public CommandProcess {
 public:
  // `pipeName` empty: the sender's channel uses its own per-user name.
  explicit SenderProcess(std::wstring const& pipeName);

  // Asks the sender to take the foreground until it holds (true) or 2 s have passed: other GUI tests
  // of the run share the display and may hold it for a moment.
  bool takeForeground();
  // Whether a window of the sender owns the foreground now.
  bool ownsForeground() const;
};

// The test program's own window, to take the foreground from the sender.
HWND TestWindow();
// Gives the foreground to TestWindow, trying for 2 s: other GUI tests of the run share the display and
// may hold it for a moment.
bool TakeForeground();

// Bytes as the sender's commands take them.
inline std::string Hex(std::string_view bytes) { return common::lower_hex(bytes.data(), bytes.size()); }

}  // namespace wendrake::tests
