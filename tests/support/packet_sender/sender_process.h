// The test's side of packet_sender.exe: starts it beside the test program, sends it one command at
// a time and returns its answer.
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

class SenderProcess {
 public:
  // `pipeName` empty: the sender's channel uses its own per-user name.
  explicit SenderProcess(std::wstring const& pipeName);
  ~SenderProcess();
  SenderProcess(SenderProcess const&) = delete;
  SenderProcess& operator=(SenderProcess const&) = delete;

  // One command line; its answer, or "" when none came within `timeoutMs`.
  std::string command(std::string const& line, DWORD timeoutMs = 20000);

  DWORD processId() const { return processId_; }
  int64_t creationTime() const { return creationTime_; }

 private:
  std::string nextLine(DWORD timeoutMs);
  void readLines();

  common::KernelHandle process_;
  common::FileHandle input_;   // the sender's stdin
  common::FileHandle output_;  // the sender's stdout
  DWORD processId_ = 0;
  int64_t creationTime_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

// Bytes as the sender's commands take them.
inline std::string Hex(std::string_view bytes) { return common::lower_hex(bytes.data(), bytes.size()); }

}  // namespace wendrake::tests
