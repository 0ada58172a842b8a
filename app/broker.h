// The companion's end of the per-user learning pipe, and the per-user names and access rights.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "app/learning.h"
#include "common/handles.h"

namespace wendrake::app {

// The current user's SID string; empty on any failure.
std::wstring CurrentUserSid();
// The per-user single-instance mutex that the broker claims: "Global\WendrakeLearning-" + SID + "-Broker".
std::wstring InstanceMutexName(std::wstring const& sid);

// A protected DACL granting GENERIC_ALL to the user `sid` and to SYSTEM only, and attributes that
// carry it without inheritance. The caller frees `descriptor` with LocalFree.
bool CurrentUserSecurityAttributes(SECURITY_ATTRIBUTES& attributes, void*& descriptor, std::wstring const& sid);

// Whether the process `source` names (id and creation time) is the one the user types in: it owns the
// foreground window, or the window with the keyboard focus of the foreground window's thread when
// that window lies inside the foreground window.
bool SourceIsForeground(Source source);

namespace detail {

// How one connection ended: accepted, or the check that refused it.
enum class ConnectionOutcome {
  Accepted,
  ConnectFailed,   // the connect itself failed; the broker tries again after a pause
  UnknownSender,   // the client's process, token or creation time could not be read
  OtherUser,       // the client runs as another user
  NotForeground,   // the client did not own the foreground window before the read
  Empty,           // an empty message
  TooLarge,        // more than 32768 bytes
  TimedOut,        // not complete within 3000 ms
  ReadFailed,      // the read failed otherwise (the client left before writing, for one)
  Stopped,         // Stop came during the read
  Malformed,       // ParseInputMessage refused it
  LostForeground,  // the client lost the foreground during the read
  Stale,           // not newer than the last accepted packet of its sender and stream
};

// Replacements and hooks that only tests use, through the test overload of Broker::Start.
struct BrokerSeams {
  std::wstring pipeName;   // instead of the per-user pipe name
  std::wstring mutexName;  // instead of the per-user mutex name
  std::wstring clientSid;  // the SID string a client must show, instead of the user's own
  // Runs before each ConnectNamedPipe; a non-zero result fails that attempt with this error.
  std::function<DWORD()> beforeConnect;
  std::function<void()> onReading;  // the sender passed its checks and the read starts
  std::function<void(ConnectionOutcome)> onConnectionEnd;  // after the connection was dropped
};

}  // namespace detail

// Claims the per-user single-instance mutex and serves the learning pipe on its own thread: one
// connection at a time, one packet per connection from a same-user process that owns the foreground,
// parsed strictly and newer than the last of its sender and stream. Nothing is written back.
class Broker {
 public:
  Broker() = default;
  ~Broker();
  Broker(Broker const&) = delete;
  Broker& operator=(Broker const&) = delete;

  // True when the broker runs; otherwise `error` holds the user-facing reason.
  bool Start(std::function<void(BrokerInput)> callback, std::wstring& error);
  // Test build only: names and checks replaced, hooks called.
  bool Start(std::function<void(BrokerInput)> callback, std::wstring& error, detail::BrokerSeams seams);
  // Ends the pipe thread and releases every handle; safe when not running and more than once.
  void Stop();

 private:
  HANDLE MakePipe() const;
  void Run(void* pipe);
  DWORD Connect(HANDLE pipe) const;
  detail::ConnectionOutcome Serve(HANDLE pipe, LearningState& state) const;
  detail::ConnectionOutcome ReadMessage(HANDLE pipe, std::string& message) const;
  bool Stopping() const;

  std::wstring sid;
  std::wstring pipeName;
  common::MutexHandle mutex;
  common::EventHandle stopEvent;
  common::LocalPointer<PSECURITY_DESCRIPTOR> securityDescriptor;
  std::function<void(BrokerInput)> callback;
  std::thread thread;
  detail::BrokerSeams seams;
};

}  // namespace wendrake::app
