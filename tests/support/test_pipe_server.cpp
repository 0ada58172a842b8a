#include "tests/support/test_pipe_server.h"

#include <sddl.h>

#include <atomic>
#include <chrono>

namespace wendrake::tests {

namespace {

constexpr size_t kMaxMessage = 32768;
constexpr DWORD kReadLimitMs = 3000;

// Waits for `event` or the stop event; cancels `io` on stop or timeout.
bool Complete(HANDLE handle, OVERLAPPED& io, HANDLE stop, DWORD timeoutMs, DWORD& bytes) {
  HANDLE const events[] = {stop, io.hEvent};
  DWORD const wait = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (wait == WAIT_OBJECT_0 + 1) return GetOverlappedResult(handle, &io, &bytes, FALSE) != FALSE;
  CancelIoEx(handle, &io);
  GetOverlappedResult(handle, &io, &bytes, TRUE);
  SetLastError(ERROR_OPERATION_ABORTED);
  return false;
}

}  // namespace

TestPipeServer::TestPipeServer(std::wstring name, Options chosen) : options(chosen) {
  std::wstring const sddl = L"D:P(A;;GA;;;" + CurrentUserSidString() + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                          options.inputBuffer, 0, &attributes);
  LocalFree(descriptor);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pipe == INVALID_HANDLE_VALUE || !stopEvent) return;
  thread = std::thread([this] { run(); });
  // A client that came and went before ConnectNamedPipe is only seen as ERROR_NO_DATA,
  // with its message lost: tests start clients once the instance really listens.
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return listening; });
}

TestPipeServer::~TestPipeServer() {
  if (stopEvent) SetEvent(stopEvent);
  if (thread.joinable()) thread.join();
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  if (stopEvent) CloseHandle(stopEvent);
}

void TestPipeServer::run() {
  while (WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) {
    if (!connect()) {
      if (GetLastError() == ERROR_NO_DATA) {
        DisconnectNamedPipe(pipe);
        continue;
      }
      break;
    }
    {
      std::lock_guard lock(mutex);
      ++connected;
    }
    changed.notify_all();
    if (!options.reads) {
      WaitForSingleObject(stopEvent, INFINITE);
      break;
    }
    readClient();
    DisconnectNamedPipe(pipe);
    ++finished;  // announced once the instance listens again
  }
  DisconnectNamedPipe(pipe);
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
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!io.hEvent) return false;
  bool ok = ConnectNamedPipe(pipe, &io) != FALSE;
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  announce();
  if (error == ERROR_PIPE_CONNECTED) {
    ok = true;
  } else if (error == ERROR_IO_PENDING) {
    DWORD bytes = 0;
    ok = Complete(pipe, io, stopEvent, INFINITE, bytes);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(io.hEvent);
  SetLastError(error);
  return ok;
}

// Reads every message of one client until it disconnects, each in 4096-byte pieces,
// so that a packet split over two writes shows up as two messages.
void TestPipeServer::readClient() {
  OVERLAPPED io{};
  io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!io.hEvent) return;
  ULONGLONG const deadline = GetTickCount64() + kReadLimitMs;
  std::string message;
  for (;;) {
    char piece[4096];
    ResetEvent(io.hEvent);
    DWORD bytes = 0;
    bool ok = ReadFile(pipe, piece, sizeof piece, nullptr, &io) != FALSE;
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok || error == ERROR_MORE_DATA) {
      ok = GetOverlappedResult(pipe, &io, &bytes, FALSE) != FALSE;
      error = ok ? ERROR_SUCCESS : GetLastError();
    } else if (error == ERROR_IO_PENDING) {
      ULONGLONG const now = GetTickCount64();
      DWORD const left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      ok = Complete(pipe, io, stopEvent, left, bytes);
      error = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (!ok && error != ERROR_MORE_DATA) break;  // the client left, or time ran out
    message.append(piece, bytes);
    if (message.size() > kMaxMessage) break;
    if (ok) {
      {
        std::lock_guard lock(mutex);
        received.push_back(std::move(message));
      }
      message.clear();
    }
  }
  CloseHandle(io.hEvent);
}

bool TestPipeServer::waitFor(size_t const& counter, size_t count, DWORD timeoutMs) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
}

bool TestPipeServer::waitConnected(size_t count, DWORD timeoutMs) { return waitFor(connected, count, timeoutMs); }

bool TestPipeServer::waitEnded(size_t count, DWORD timeoutMs) { return waitFor(ended, count, timeoutMs); }

std::vector<std::string> TestPipeServer::messages() {
  std::lock_guard lock(mutex);
  return received;
}

std::wstring CurrentUserSidString() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring result;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  wchar_t* text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    result = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return result;
}

std::vector<unsigned char> SidBytes(wchar_t const* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  auto const* bytes = static_cast<unsigned char const*>(sid);
  std::vector<unsigned char> result(bytes, bytes + GetLengthSid(sid));
  LocalFree(sid);
  return result;
}

std::wstring UniquePipeName(wchar_t const* label) {
  static std::atomic<unsigned> counter{0};
  return L"\\\\.\\pipe\\WendrakeTest-" + std::wstring(label) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

}  // namespace wendrake::tests
