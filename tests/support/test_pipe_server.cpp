/*
 * Serves a named pipe for tests on a thread of its own. The constructor creates one inbound
 * message-mode instance that only the current user and SYSTEM may open, starts the thread, and
 * returns once the instance first listens. The thread loops: connect, read the client's messages,
 * disconnect. It keeps counts of connections and of ended connections under a mutex and wakes
 * waiters through a condition variable. Tests wait on those counts and take a copy of the
 * messages. The stop event, set by the destructor, cancels a pending connect or read and ends the
 * loop.
 */
#include "tests/support/test_pipe_server.h"

#include <sddl.h>

#include <atomic>
#include <chrono>

#include "common/handles.h"
#include "common/token.h"

namespace wendrake::tests {

namespace {

// A message that grows past this many bytes before it completes ends the reading of that client.
constexpr size_t kMaxMessage = 32768;
// The limit covers all reads of one client together, counted from its first read, not each read.
constexpr DWORD kReadLimitMs = 3000;

// Waits for `event` or the stop event; cancels `io` on stop or timeout.
bool Complete(HANDLE handle, OVERLAPPED& io, HANDLE stop, DWORD timeoutMs, DWORD& bytes) {
  // Stop comes first so that, when both are signalled, WaitForMultipleObjects reports stop.
  HANDLE const events[] = {stop, io.hEvent};
  DWORD const wait = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (wait == WAIT_OBJECT_0 + 1) return GetOverlappedResult(handle, &io, &bytes, FALSE) != FALSE;
  // On stop, timeout or a failed wait, the I/O is cancelled and then waited for, so the OVERLAPPED
  // and its buffer are no longer in use when the caller returns. The caller then sees
  // ERROR_OPERATION_ABORTED.
  CancelIoEx(handle, &io);
  GetOverlappedResult(handle, &io, &bytes, TRUE);
  SetLastError(ERROR_OPERATION_ABORTED);
  return false;
}

}  // namespace

TestPipeServer::TestPipeServer(std::wstring name, Options chosen) : options(chosen) {
  // A protected DACL that grants all access only to the current user and SYSTEM.
  std::wstring const sddl = L"D:P(A;;GA;;;" + CurrentUserSidString() + L")(A;;GA;;;SY)";
  common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr)) {
    // Without a descriptor, pipe or event no thread starts, and serving() reports false.
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when the name already exists. The 1 allows a
  // single instance, so at most one client is served at a time.
  pipe.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                              options.inputBuffer, 0, &attributes));
  stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe || !stopEvent) return;
  thread = std::thread([this] { run(); });
  // A client that came and went before the first ConnectNamedPipe is seen only as ERROR_NO_DATA,
  // on which this stand-in drops the connection: tests start clients once the instance listens.
  std::unique_lock lock(mutex);
  // connect() announces as soon as it has issued its first ConnectNamedPipe, and run() announces
  // on every way out, so this wait always ends.
  changed.wait(lock, [this] { return listening; });
}

TestPipeServer::~TestPipeServer() {
  if (stopEvent) SetEvent(stopEvent.get());
  if (thread.joinable()) thread.join();
}

void TestPipeServer::run() {
  while (WaitForSingleObject(stopEvent.get(), 0) != WAIT_OBJECT_0) {
    if (!connect()) {
      // ERROR_NO_DATA means a client connected and closed before it was served. Disconnecting
      // resets the instance so that it can listen again.
      if (GetLastError() == ERROR_NO_DATA) {
        DisconnectNamedPipe(pipe.get());
        continue;
      }
      break;
    }
    {
      std::lock_guard lock(mutex);
      ++connected;
    }
    changed.notify_all();
    // With reads off, the single client stays connected and is never read until stop, so the pipe
    // buffer fills up behind its writes.
    if (!options.reads) {
      WaitForSingleObject(stopEvent.get(), INFINITE);
      break;
    }
    readClient();
    DisconnectNamedPipe(pipe.get());
    // finished is copied to ended by the next announce(), so waitEnded(n) succeeds only once the
    // instance listens again.
    ++finished;  // announced once the instance listens again
  }
  // The last announce() publishes the final ended count after the loop ends.
  DisconnectNamedPipe(pipe.get());
  announce();
}

void TestPipeServer::announce() {
  {
    std::lock_guard lock(mutex);
    listening = true;
    ended = finished;
  }
  changed.notify_all();
}

bool TestPipeServer::connect() {
  ime::EventHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!event) return false;
  OVERLAPPED io{};
  io.hEvent = event.get();
  bool ok = ConnectNamedPipe(pipe.get(), &io) != FALSE;
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // The announcement comes after ConnectNamedPipe has been issued, so a test that starts a client
  // after waiting finds the instance listening.
  announce();
  // ERROR_PIPE_CONNECTED means the client connected between the disconnect and this call, which
  // counts as a connection.
  if (error == ERROR_PIPE_CONNECTED) {
    ok = true;
  } else if (error == ERROR_IO_PENDING) {
    DWORD bytes = 0;
    ok = Complete(pipe.get(), io, stopEvent.get(), INFINITE, bytes);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  // Restored because announce() and Complete() run in between, and run() checks this error for
  // ERROR_NO_DATA.
  SetLastError(error);
  return ok;
}

// Reads every message of one client until it disconnects, each in 4096-byte pieces,
// so that a packet split over two writes shows up as two messages.
void TestPipeServer::readClient() {
  ime::EventHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!event) return;
  OVERLAPPED io{};
  io.hEvent = event.get();
  ULONGLONG const deadline = GetTickCount64() + kReadLimitMs;
  std::string message;
  for (;;) {
    char piece[4096];
    // The event is manual-reset, so a signal left over from the previous read would otherwise be
    // taken as this read's completion.
    ResetEvent(io.hEvent);
    DWORD bytes = 0;
    bool ok = ReadFile(pipe.get(), piece, sizeof piece, nullptr, &io) != FALSE;
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // With an immediate result, ERROR_MORE_DATA means the message is longer than this piece.
    // GetOverlappedResult then reports the 4096 bytes read and fails again with ERROR_MORE_DATA.
    if (ok || error == ERROR_MORE_DATA) {
      ok = GetOverlappedResult(pipe.get(), &io, &bytes, FALSE) != FALSE;
      error = ok ? ERROR_SUCCESS : GetLastError();
    } else if (error == ERROR_IO_PENDING) {
      ULONGLONG const now = GetTickCount64();
      // The time left is measured against the shared deadline and is 0 once that has passed, so
      // Complete times out at once.
      DWORD const left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      ok = Complete(pipe.get(), io, stopEvent.get(), left, bytes);
      error = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (!ok && error != ERROR_MORE_DATA) break;  // the client left, or time ran out
    message.append(piece, bytes);
    // With 4096-byte pieces the limit is passed on the ninth piece: 36864 bytes is more than
    // 32768.
    if (message.size() > kMaxMessage) break;
    // ok without ERROR_MORE_DATA means this piece ended the message, so the gathered bytes are
    // stored as one message.
    if (ok) {
      {
        std::lock_guard lock(mutex);
        received.push_back(std::move(message));
      }
      message.clear();
    }
  }
}

bool TestPipeServer::waitFor(size_t const& counter, size_t count, DWORD timeoutMs) {
  std::unique_lock lock(mutex);
  // The predicate reads the counter under the mutex, and a wakeup whose count is still too low
  // keeps waiting until the time runs out.
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
}

bool TestPipeServer::waitConnected(size_t count, DWORD timeoutMs) { return waitFor(connected, count, timeoutMs); }

bool TestPipeServer::waitEnded(size_t count, DWORD timeoutMs) { return waitFor(ended, count, timeoutMs); }

std::vector<std::string> TestPipeServer::messages() {
  std::lock_guard lock(mutex);
  return received;
}

std::wstring CurrentUserSidString() { return common::current_user_sid(); }

std::vector<unsigned char> SidBytes(wchar_t const* text) {
  common::LocalPointer<PSID> sid;
  if (!ConvertStringSidToSidW(text, sid.put())) return {};
  auto const* bytes = static_cast<unsigned char const*>(sid.get());
  // The copy has the SID's own length from GetLengthSid. An unreadable string gives an empty
  // vector.
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid.get()));
}

std::wstring UniquePipeName(wchar_t const* label) {
  // The process ID keeps the name apart from other test processes, and the counter keeps it apart
  // within this process. For example, label "learn" in process 1234 gives
  // \\.\pipe\WendrakeTest-learn-1234-1 and then ...-2.
  static std::atomic<unsigned> counter{0};
  return L"\\\\.\\pipe\\WendrakeTest-" + std::wstring(label) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

}  // namespace wendrake::tests
