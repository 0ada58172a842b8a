// A typing application for the installed system's tests: the in-memory TSF host's window and Edit
// control in a process of its own, with the text service created through the class factory of the
// WendrakeIme.dll that the machine registry names (COM's in-process server lookup, as TSF does it).
// What the host's document holds is shown in the Edit control after every key.
//
//   typing_app.exe
//
// It answers "ready <hex of the loaded WendrakeIme.dll's path, UTF-8>" once the service is active,
// or "failed <what> <hresult>" and ends. Commands, one per line on stdin, each answered with one line:
//   keys <text>       types letters, digits and spaces as key presses, one after another
//                     -> "typed <eaten keys> <microseconds of each key down, comma separated>"
//   text              -> "text <hex of the document's text, UTF-8>"
//   windows           -> "windows <application window> <edit control>" (hexadecimal handles)
//   foreground        take the foreground -> "foreground 1" (0: did not get it)
//   quit              deactivate the service and end
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/hex.h"
#include "common/text.h"
#include "ime/ids.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::test::TsfHost;

constexpr UINT kCommand = WM_APP + 1;
HWND g_window = nullptr;

void Reply(std::string line) {
  line += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string HexOf(std::wstring const& text) {
  std::string const bytes = wendrake::common::wide_to_utf8(text).value_or("");
  return wendrake::common::lower_hex(bytes.data(), bytes.size());
}

std::string Handle(HWND window) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
  return text;
}

class Application {
 public:
  explicit Application(TsfHost& host) : host_(host) {}

  void run(std::string const& line) {
    size_t const space = line.find(' ');
    std::string const name = line.substr(0, space);
    std::string const argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "keys") {
      keys(argument);
    } else if (name == "text") {
      Reply("text " + HexOf(document()));
    } else if (name == "windows") {
      Reply("windows " + Handle(host_.window()) + " " + Handle(host_.edit()));
    } else if (name == "foreground") {
      SetForegroundWindow(host_.window());
      SetFocus(host_.edit());
      Reply(std::string("foreground ") + (GetForegroundWindow() == host_.window() ? "1" : "0"));
    } else if (name == "quit") {
      PostQuitMessage(0);
    } else {
      Reply("unknown " + name);
    }
  }

 private:
  std::wstring document() const {
    auto* context = host_.context();
    return context ? context->document->text : std::wstring();
  }

  void keys(std::string const& text) {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    int eaten = 0;
    std::string times;
    for (char c : text) {
      UINT const vk = c == ' ' ? VK_SPACE : static_cast<UINT>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      LARGE_INTEGER start{}, end{};
      QueryPerformanceCounter(&start);
      eaten += host_.keyDown(vk) ? 1 : 0;
      QueryPerformanceCounter(&end);
      host_.keyUp(vk);
      if (!times.empty()) times += ',';
      times += std::to_string((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart);
      SetWindowTextW(host_.edit(), document().c_str());
    }
    Reply("typed " + std::to_string(eaten) + " " + (times.empty() ? "-" : times));
  }

  TsfHost& host_;
};

void ReadCommands() {
  std::string pending;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      PostMessageW(g_window, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(std::move(line))));
    }
  }
  PostMessageW(g_window, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
}

std::string HresultText(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(result));
  return text;
}

}  // namespace

int wmain() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    Reply("failed com 0");
    return 1;
  }
  int code = 0;
  {
    TsfHost host;
    g_window = host.window();
    wendrake::ime::ComPtr<IClassFactory> factory;
    HRESULT result = CoGetClassObject(wendrake::ime::kTextService, CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                                      factory.put_void());
    if (FAILED(result)) {
      Reply("failed class " + HresultText(result));
      return 1;
    }
    if (result = host.create(factory.get()); FAILED(result)) {
      Reply("failed create " + HresultText(result));
      return 1;
    }
    factory.reset();
    if (result = host.activate(); FAILED(result)) {
      Reply("failed activate " + HresultText(result));
      return 1;
    }
    wchar_t path[MAX_PATH]{};
    GetModuleFileNameW(GetModuleHandleW(L"WendrakeIme.dll"), path, MAX_PATH);

    Application application(host);
    std::thread reader(ReadCommands);
    reader.detach();  // blocked in ReadFile until stdin closes; the process ends without it
    Reply("ready " + HexOf(path));
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == kCommand) {
        std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(message.lParam));
        application.run(*line);
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    code = static_cast<int>(message.wParam);
  }
  CoUninitialize();
  return code;
}
