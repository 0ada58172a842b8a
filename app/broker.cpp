#include "app/broker.h"

#include <sddl.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/token.h"

namespace wendrake::app {

namespace {

using detail::ConnectionOutcome;

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\WendrakeLearning-";
constexpr wchar_t kMutexPrefix[] = L"Global\\WendrakeLearning-";
constexpr DWORD kMaxMessage = 32768;
constexpr DWORD kPiece = 4096;
constexpr ULONGLONG kReadLimitMs = 3000;
constexpr DWORD kConnectRetryMs = 1000;

// The SID string of the user a process runs as; empty on any failure.
std::wstring ProcessUserSid(HANDLE process) {
  common::KernelHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  std::vector<unsigned char> user = common::token_user(token.get());
  if (user.empty()) return {};
  common::LocalPointer<wchar_t*> text;
  if (!ConvertSidToStringSidW(common::token_user_sid(user), text.put())) return {};
  return text.get();
}

bool CreationTime(HANDLE process, int64_t& time) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  time = static_cast<int64_t>(uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime);
  return true;
}

// Ends an overlapped operation that is still pending; its buffer and event may go only after this.
void Cancel(HANDLE pipe, OVERLAPPED& overlapped) {
  CancelIoEx(pipe, &overlapped);
  DWORD bytes = 0;
  GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
}

}  // namespace

std::wstring CurrentUserSid() { return common::current_user_sid(); }

std::wstring InstanceMutexName(std::wstring const& sid) { return kMutexPrefix + sid + L"-Broker"; }

bool CurrentUserSecurityAttributes(SECURITY_ATTRIBUTES& attributes, void*& descriptor, std::wstring const& sid) {
  if (sid.empty()) return false;
  std::wstring const sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  return true;
}

bool SourceIsForeground(Source source) {
  if (source.processId == 0) return false;
  HWND const foreground = GetForegroundWindow();
  if (!foreground) return false;
  DWORD owner = 0;
  DWORD const thread = GetWindowThreadProcessId(foreground, &owner);
  if (owner != source.processId) {
    // A text field of another process inside the foreground window (an application built on WebView2
    // hosts the browser's child window so): the user types in the process that owns the focus.
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (thread == 0 || !GetGUIThreadInfo(thread, &gui) || !gui.hwndFocus ||
        GetAncestor(gui.hwndFocus, GA_ROOT) != foreground) {
      return false;
    }
    owner = 0;
    GetWindowThreadProcessId(gui.hwndFocus, &owner);
    if (owner != source.processId) return false;
  }
  common::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, source.processId));
  int64_t created = 0;
  return process && CreationTime(process.get(), created) && created == source.creationTime;
}

Broker::~Broker() { Stop(); }

bool Broker::Start(std::function<void(BrokerInput)> handler, std::wstring& error) {
  return Start(std::move(handler), error, detail::BrokerSeams{});
}

bool Broker::Start(std::function<void(BrokerInput)> handler, std::wstring& error, detail::BrokerSeams replaced) {
  if (thread.joinable()) return false;
  seams = std::move(replaced);
  sid = CurrentUserSid();

  SECURITY_ATTRIBUTES attributes{};
  if (!CurrentUserSecurityAttributes(attributes, *securityDescriptor.put(), sid)) {
    error = L"无法确认当前用户，学习伴随程序没有启动。";
    return false;
  }

  std::wstring const mutexName = seams.mutexName.empty() ? InstanceMutexName(sid) : seams.mutexName;
  SetLastError(ERROR_SUCCESS);
  HANDLE const created = CreateMutexW(&attributes, FALSE, mutexName.c_str());
  DWORD const lastError = GetLastError();
  mutex.reset(created);
  if (lastError == ERROR_ALREADY_EXISTS || !mutex) {
    error = lastError == ERROR_ALREADY_EXISTS ? L"言屿学习伴随程序已经运行。" : L"无法创建用户会话。";
    Stop();
    return false;
  }

  pipeName = seams.pipeName.empty() ? kPipePrefix + sid : seams.pipeName;

  stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent) {
    error = L"无法创建学习伴随程序。";
    Stop();
    return false;
  }

  common::FileHandle pipe(MakePipe());
  if (!pipe) {
    error = L"无法创建当前用户学习管道，或程序已运行。";
    Stop();
    return false;
  }

  callback = std::move(handler);

  try {
    HANDLE const served = pipe.get();
    thread = std::thread([this, served] { Run(served); });
    pipe.release();  // the thread owns it now
  } catch (...) {
    pipe.reset();
    error = L"无法创建学习处理线程。";
    Stop();
    return false;
  }
  return true;
}

void Broker::Stop() {
  if (stopEvent) SetEvent(stopEvent.get());
  if (thread.joinable()) thread.join();
  callback = nullptr;
  stopEvent.reset();
  mutex.reset();  // the next companion of the user can start now
  securityDescriptor.reset();
}

HANDLE Broker::MakePipe() const {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, securityDescriptor.get(), FALSE};
  return CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kMaxMessage, 0,
                          &attributes);
}

bool Broker::Stopping() const { return WaitForSingleObject(stopEvent.get(), 0) == WAIT_OBJECT_0; }

void Broker::Run(void* served) {
  common::FileHandle pipe(served);
  LearningState state;
  while (!Stopping()) {
    DWORD const connectError = Connect(pipe.get());
    if (connectError != ERROR_SUCCESS && Stopping()) break;
    ConnectionOutcome outcome = ConnectionOutcome::ConnectFailed;
    // ERROR_NO_DATA: the client wrote and left before this connect (a packet typed while the
    // companion starts); its message is still there to read.
    if (connectError == ERROR_SUCCESS || connectError == ERROR_NO_DATA) {
      try {
        outcome = Serve(pipe.get(), state);
      } catch (...) {
        outcome = ConnectionOutcome::ReadFailed;  // out of memory for this message
      }
    }
    DisconnectNamedPipe(pipe.get());
    if (seams.onConnectionEnd) seams.onConnectionEnd(outcome);
    // A failed connect is tried again after a pause rather than ending the service for good.
    if (outcome == ConnectionOutcome::ConnectFailed) WaitForSingleObject(stopEvent.get(), kConnectRetryMs);
  }
  DisconnectNamedPipe(pipe.get());
}

DWORD Broker::Connect(HANDLE pipe) const {
  if (seams.beforeConnect) {
    if (DWORD const injected = seams.beforeConnect()) return injected;
  }
  common::EventHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) {
    DWORD const error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected.get();
  if (ConnectNamedPipe(pipe, &overlapped)) return ERROR_SUCCESS;
  DWORD const error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;
  if (error != ERROR_IO_PENDING) return error;
  HANDLE const events[] = {stopEvent.get(), connected.get()};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    DWORD bytes = 0;
    return GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
  }
  Cancel(pipe, overlapped);
  return ERROR_OPERATION_ABORTED;
}

ConnectionOutcome Broker::Serve(HANDLE pipe, LearningState& state) const {
  ULONG processId = 0;
  if (!GetNamedPipeClientProcessId(pipe, &processId) || processId == 0) return ConnectionOutcome::UnknownSender;
  common::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return ConnectionOutcome::UnknownSender;
  std::wstring const clientSid = ProcessUserSid(process.get());
  if (clientSid.empty()) return ConnectionOutcome::UnknownSender;
  if (clientSid != (seams.clientSid.empty() ? sid : seams.clientSid)) return ConnectionOutcome::OtherUser;
  Source source{processId, 0};
  if (!CreationTime(process.get(), source.creationTime)) return ConnectionOutcome::UnknownSender;

  if (!SourceIsForeground(source)) return ConnectionOutcome::NotForeground;
  if (seams.onReading) seams.onReading();
  std::string message;
  if (ConnectionOutcome const read = ReadMessage(pipe, message); read != ConnectionOutcome::Accepted) return read;

  BrokerInput input;
  if (!ParseInputMessage(message, input, nullptr)) return ConnectionOutcome::Malformed;
  if (!SourceIsForeground(source)) return ConnectionOutcome::LostForeground;
  if (!state.Apply(input, source, true)) return ConnectionOutcome::Stale;
  std::string{}.swap(message);

  input.source = source;
  try {
    if (callback) callback(std::move(input));
  } catch (...) {
    // The owner's failure is its own; the next client is served all the same.
  }
  return ConnectionOutcome::Accepted;
}

// One message of 1 to 32768 bytes within 3000 ms, in pieces of up to 4096 bytes.
ConnectionOutcome Broker::ReadMessage(HANDLE pipe, std::string& message) const {
  common::EventHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return ConnectionOutcome::ReadFailed;
  ULONGLONG const deadline = GetTickCount64() + kReadLimitMs;
  char piece[kPiece];
  for (;;) {
    ResetEvent(done.get());
    std::memset(piece, 0, sizeof piece);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD bytes = 0;
    DWORD result = ERROR_SUCCESS;
    if (!ReadFile(pipe, piece, kPiece, nullptr, &overlapped)) result = GetLastError();
    if (result == ERROR_IO_PENDING) {
      ULONGLONG const now = GetTickCount64();
      if (now >= deadline) {
        Cancel(pipe, overlapped);
        return ConnectionOutcome::TimedOut;
      }
      HANDLE const events[] = {stopEvent.get(), done.get()};
      DWORD const wait = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(deadline - now));
      if (wait != WAIT_OBJECT_0 + 1) {
        Cancel(pipe, overlapped);
        return wait == WAIT_OBJECT_0 ? ConnectionOutcome::Stopped : ConnectionOutcome::TimedOut;
      }
    } else if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
      return ConnectionOutcome::ReadFailed;
    }
    // A piece of a longer message also completes at once, with ERROR_MORE_DATA: its size, like
    // that of every other piece, comes from the overlapped result.
    result = GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return ConnectionOutcome::ReadFailed;
    if (message.size() + bytes > kMaxMessage) return ConnectionOutcome::TooLarge;
    message.append(piece, bytes);
    if (result == ERROR_SUCCESS) return message.empty() ? ConnectionOutcome::Empty : ConnectionOutcome::Accepted;
    if (message.size() >= kMaxMessage) return ConnectionOutcome::TooLarge;
    if (GetTickCount64() >= deadline) return ConnectionOutcome::TimedOut;
  }
}

}  // namespace wendrake::app
