// An in-process stand-in for the companion's end of the learning pipe: one inbound
// message-mode instance served by its own thread, recording every message it reads.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ime/handles.h"

namespace wendrake::tests {

class TestPipeServer {
 public:
  struct Options {
    DWORD inputBuffer = 32768;
    bool reads = true;  // false: accept one client and never read from it
  };

  TestPipeServer(std::wstring name, Options options);
  explicit TestPipeServer(std::wstring name) : TestPipeServer(std::move(name), Options{}) {}
  ~TestPipeServer();

  TestPipeServer(TestPipeServer const&) = delete;
  TestPipeServer& operator=(TestPipeServer const&) = delete;

  bool serving() const { return thread.joinable(); }

  // Wait until `count` clients have connected, or until `count` connections have ended
  // and the instance listens for the next client.
  bool waitConnected(size_t count, DWORD timeoutMs);
  bool waitEnded(size_t count, DWORD timeoutMs);

  std::vector<std::string> messages();

 private:
  void run();
  bool connect();
  void announce();
  void readClient();
  bool waitFor(size_t const& counter, size_t count, DWORD timeoutMs);

  Options options;
  ime::FileHandle pipe;
  ime::EventHandle stopEvent;
  std::mutex mutex;
  std::condition_variable changed;
  size_t connected = 0;
  size_t ended = 0;
  size_t finished = 0;  // server thread only
  bool listening = false;
  std::vector<std::string> received;
  std::thread thread;
};

// The current user's SID string, and the raw bytes of the SID that `text` spells.
std::wstring CurrentUserSidString();
std::vector<unsigned char> SidBytes(wchar_t const* text);

// A pipe name no other test process uses.
std::wstring UniquePipeName(wchar_t const* label);

}  // namespace wendrake::tests
