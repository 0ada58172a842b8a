// A learning-pipe client in a process of its own, for the companion's broker tests: it has a small
// window that can take the foreground, and sends packets through the input method's LearningChannel
// or as a raw client with exact bytes.
//
//   packet_sender.exe [pipe name]     (no name: the channel's own per-user name; no raw clients then)
//
// Commands, one per line on stdin; each is answered with one line on stdout:
//   pipe <name>           use this pipe from now on ("-": the channel's own per-user name) -> "pipe"
//   sid <SID string>      the channel takes this SID for its own user from now on, so that the server
//                         check sees a server of another user ("-": its real user) -> "sid" or "sid bad"
//   foreground            take the foreground                -> "foreground 1" (0: did not get it)
//   window                -> "window <the sender's top-level window, as a number>"
//   child <window>        a child window of that window of another process, which gets the keyboard
//                         focus, as the host of another process's text field has it
//                         -> "child <child window> <1: the child has the focus, 0: not>"
//   focus                 give the sender's top-level window the keyboard focus -> "focus 1" (0: not)
//   input                 what the sender's window received: mouse buttons pressed and Esc keys
//                         -> "input <buttons> <escapes>"
//   clock                 -> "clock <QueryPerformanceCounter>"
//   card <l> <t> <r> <b> <event>
//                         a top-most window that never takes activation at that rectangle, raised
//                         as the companion raises its learning card -> "card <the window, as a number>";
//                         then the sender handles no message until the named event is set (at most
//                         30 s), so that Wine's display driver cannot restack the window meanwhile
//   send <hex>            LearningChannel::send, wait until the channel has handled it
//                         -> "handled <counter before send>" or "lost"
//   sentences <n> <first generation> <text hex>
//                         n sentences of one new stream, one after another, each once handled
//                         -> "stamps <counter before each send>..."
//   raw <hex>             connect, write exactly these bytes, close -> "raw <error, 0 on success>"
//   hold <hex>            connect and keep the connection -> "hold <error>"
//   release               write the held bytes (none: nothing), close -> "release <error>"
//   quit                  end
#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/handles.h"
#include "ime/learning_channel.h"
#include "tests/support/line_protocol.h"

namespace {

using wendrake::common::EventHandle;
using wendrake::common::FileHandle;
using wendrake::testing::Reply;
using wendrake::testing::ServeCommands;
using wendrake::testing::Unhex;

constexpr DWORD kPatienceMs = 10000;

std::wstring g_pipeName;  // empty: the channel's own per-user name
std::vector<unsigned char> g_ownSid;  // empty: the channel's real user
HWND g_window = nullptr;
HWND g_child = nullptr;
HWND g_card = nullptr;
unsigned g_buttons = 0;  // mouse buttons pressed on the sender's window
unsigned g_escapes = 0;  // Esc keys it received

int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// A channel whose every handled packet is counted, so that a send can wait for its delivery.
class Channel {
 public:
  Channel() : channel(std::make_unique<wendrake::ime::LearningChannel>(Seams())) {}

  // A new channel for a new pipe name: the channel takes its name once, at its start.
  void reopen() {
    channel.reset();
    channel = std::make_unique<wendrake::ime::LearningChannel>(Seams());
  }

  bool send(std::string packet) {
    std::unique_lock lock(mutex);
    size_t const target = handled + 1;
    lock.unlock();
    channel->send(std::move(packet));
    lock.lock();
    return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return handled >= target; });
  }

 private:
  wendrake::ime::detail::ChannelSeams Seams() {
    wendrake::ime::detail::ChannelSeams seams;
    seams.pipeName = g_pipeName;
    seams.ownSid = g_ownSid;
    seams.onHandled = [this] {
      {
        std::lock_guard lock(mutex);
        ++handled;
      }
      changed.notify_all();
    };
    return seams;
  }

  std::mutex mutex;
  std::condition_variable changed;
  size_t handled = 0;
  std::unique_ptr<wendrake::ime::LearningChannel> channel;  // last: its worker uses the members above
};

// Connects as a plain client, waiting while the one instance is busy.
DWORD Connect(FileHandle& pipe) {
  std::wstring const& name = g_pipeName;
  for (int attempt = 0; attempt < 20; ++attempt) {
    pipe.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) return ERROR_SUCCESS;
    DWORD const error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return error;
    WaitNamedPipeW(name.c_str(), 500);
  }
  return ERROR_PIPE_BUSY;
}

DWORD Write(HANDLE pipe, std::string const& bytes) {
  EventHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  DWORD written = 0;
  if (WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped)) return ERROR_SUCCESS;
  DWORD const error = GetLastError();
  if (error != ERROR_IO_PENDING) return error;
  if (WaitForSingleObject(done.get(), kPatienceMs) != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
  return GetOverlappedResult(pipe, &overlapped, &written, TRUE) ? ERROR_SUCCESS : GetLastError();
}

class Commands {
 public:
  void run(std::string const& line) {
    size_t const space = line.find(' ');
    std::string const name = line.substr(0, space);
    std::string const argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "pipe") {
      g_pipeName = argument == "-" ? L"" : std::wstring(argument.begin(), argument.end());
      channel.reopen();
      Reply("pipe");
    } else if (name == "sid") {
      g_ownSid.clear();
      PSID sid = nullptr;
      if (argument != "-") {
        std::wstring const text(argument.begin(), argument.end());
        if (!ConvertStringSidToSidW(text.c_str(), &sid)) {
          Reply("sid bad");
          return;
        }
        auto const* bytes = static_cast<unsigned char const*>(sid);
        g_ownSid.assign(bytes, bytes + GetLengthSid(sid));
        LocalFree(sid);
      }
      channel.reopen();
      Reply("sid");
    } else if (name == "foreground") {
      SetForegroundWindow(g_window);
      Reply(std::string("foreground ") + (GetForegroundWindow() == g_window ? "1" : "0"));
    } else if (name == "window") {
      Reply("window " + std::to_string(reinterpret_cast<uintptr_t>(g_window)));
    } else if (name == "child") {
      child(argument);
    } else if (name == "focus") {
      SetFocus(g_window);
      Reply(std::string("focus ") + (GetFocus() == g_window ? "1" : "0"));
    } else if (name == "input") {
      Reply("input " + std::to_string(g_buttons) + " " + std::to_string(g_escapes));
    } else if (name == "clock") {
      Reply("clock " + std::to_string(Counter()));
    } else if (name == "card") {
      card(argument);
    } else if (name == "send") {
      int64_t const stamp = Counter();
      Reply(channel.send(Unhex(argument)) ? "handled " + std::to_string(stamp) : "lost");
    } else if (name == "sentences") {
      sentences(argument);
    } else if (name == "raw") {
      FileHandle pipe;
      DWORD error = Connect(pipe);
      if (error == ERROR_SUCCESS) error = Write(pipe.get(), Unhex(argument));
      Reply("raw " + std::to_string(error));
    } else if (name == "hold") {
      held = Unhex(argument);
      Reply("hold " + std::to_string(Connect(holding)));
    } else if (name == "release") {
      DWORD const error = held.empty() ? ERROR_SUCCESS : Write(holding.get(), held);
      holding.reset();
      Reply("release " + std::to_string(error));
    } else if (name == "quit") {
      PostQuitMessage(0);
    } else {
      Reply("unknown " + name);
    }
  }

 private:
  // A parent and a child window of different threads share one keyboard focus (the system joins their
  // input), so the child's thread can give its child the focus.
  void child(std::string const& argument) {
    auto const parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(argument.c_str(), nullptr, 10)));
    if (g_child) DestroyWindow(g_child);
    g_child = CreateWindowExW(0, L"WendrakePacketSender", L"child", WS_CHILD | WS_VISIBLE, 10, 10, 100, 40, parent,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!g_child) {
      Reply("child 0 0");
      return;
    }
    SetFocus(g_child);
    Reply("child " + std::to_string(reinterpret_cast<uintptr_t>(g_child)) + " " + (GetFocus() == g_child ? "1" : "0"));
  }

  void card(std::string const& argument) {
    RECT rect{};
    std::string event;
    if (!(std::istringstream(argument) >> rect.left >> rect.top >> rect.right >> rect.bottom >> event)) {
      Reply("unknown card");
      return;
    }
    if (!g_card) {
      g_card = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"WendrakePacketSender", L"card",
                               WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    if (!g_card || !SetWindowPos(g_card, HWND_TOPMOST, rect.left, rect.top, rect.right - rect.left,
                                 rect.bottom - rect.top, SWP_SHOWWINDOW | SWP_NOACTIVATE)) {
      Reply("card 0");
      return;
    }
    Reply("card " + std::to_string(reinterpret_cast<uintptr_t>(g_card)));
    EventHandle const resume(OpenEventA(SYNCHRONIZE, FALSE, event.c_str()));
    if (resume) WaitForSingleObject(resume.get(), 30000);
  }

  void sentences(std::string const& argument) {
    size_t count = 0;
    uint64_t generation = 0;
    std::string text;
    if (!(std::istringstream(argument) >> count >> generation >> text)) {
      Reply("unknown sentences");
      return;
    }
    std::string const stream = wendrake::ime::NewStreamId();
    std::string const sentence = Unhex(text);
    std::string stamps = "stamps";
    for (size_t i = 0; i < count; ++i) {
      std::string packet = wendrake::ime::Packet("sentence", stream, generation + i, sentence, 0, 0);
      int64_t const stamp = Counter();
      if (!channel.send(std::move(packet))) break;
      stamps += " " + std::to_string(stamp);
    }
    Reply(stamps);
  }

  Channel channel;
  FileHandle holding;
  std::string held;
};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN: ++g_buttons; break;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) ++g_escapes;
      break;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) g_pipeName = argv[1];
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"WendrakePacketSender";
  RegisterClassW(&windowClass);
  g_window = CreateWindowExW(0, windowClass.lpszClassName, L"packet sender", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                             200, 120, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!g_window) return 1;

  Commands commands;
  return ServeCommands(g_window, "ready", [&](std::string const& line) { commands.run(line); });
}

