// Stand-in for the companion, Wendrake.exe, in the installer's tests. Never shipped.
//
// Every run appends "<process id>\t<command line>\t<current folder>\n" (UTF-8) to the file named by
// WENDRAKE_STANDIN_LOG. With "--quit" it asks a running stand-in of the user to end and exits 0 once
// that has ended, or 1 when it refused or did not end in time; the waits are the companion's own (the
// request sent for at most 2 s, then 40 s for the process to end), so that a loaded machine meets no
// stricter program here than in a real upgrade. WENDRAKE_STANDIN_QUIT_DELAY_MS (a number or "never")
// delays that and WENDRAKE_STANDIN_QUIT_EXIT replaces the exit code. Without "--quit" it runs as the
// companion: a hidden window of class "WendrakeBrokerWindow-" + SID until it accepts the request (a
// sent WM_CLOSE answered with 1), which it refuses (answers 0) when WENDRAKE_STANDIN_REFUSE was "1" at
// its start. Before "--quit" does anything it runs the
// actions in WENDRAKE_STANDIN_QUIT_ACTIONS (standin_actions.h; "{pid}" is the parent's process id, the
// installer's); "fail" among them makes it exit 1.

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <string>

#include "common/handles.h"
#include "common/text.h"
#include "common/token.h"
#include "tests/support/installer/standin_actions.h"

namespace {

using wendrake::testing::standin::environment;

// The companion's own waits in "--quit": for its request to be answered, and for the process to end.
constexpr UINT kSendTimeoutMs = 2000;
constexpr DWORD kEndTimeoutMs = 40000;

std::wstring window_class() { return L"WendrakeBrokerWindow-" + wendrake::common::current_user_sid(); }

DWORD parent_process_id() {
  wendrake::common::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!snapshot || !Process32FirstW(snapshot.get(), &entry)) return 0;
  do {
    if (entry.th32ProcessID == GetCurrentProcessId()) return entry.th32ParentProcessID;
  } while (Process32NextW(snapshot.get(), &entry));
  return 0;
}

std::wstring own_folder() {
  wchar_t path[MAX_PATH];
  std::wstring const image(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  return image.substr(0, image.find_last_of(L'\\'));
}

int quit() {
  bool const failed =
      wendrake::testing::standin::run_actions(wendrake::testing::standin::kQuitActions, own_folder(), parent_process_id());
  std::wstring const delay = environment(L"WENDRAKE_STANDIN_QUIT_DELAY_MS");
  if (delay == L"never") Sleep(INFINITE);
  if (!delay.empty()) Sleep(static_cast<DWORD>(std::stoul(delay)));
  int code = 0;
  if (HWND const window = FindWindowW(window_class().c_str(), nullptr)) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    wendrake::common::KernelHandle companion(OpenProcess(SYNCHRONIZE, FALSE, id));
    DWORD_PTR accepted = 0;
    if (!companion ||
        !SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, kSendTimeoutMs, &accepted) ||
        !accepted || WaitForSingleObject(companion.get(), kEndTimeoutMs) != WAIT_OBJECT_0) {
      code = 1;
    }
  }
  std::wstring const exit_code = environment(L"WENDRAKE_STANDIN_QUIT_EXIT");
  if (failed) return 1;
  return exit_code.empty() ? code : std::stoi(exit_code);
}

bool refuse = false;

LRESULT CALLBACK companion_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    if (refuse) return 0;
    DestroyWindow(window);
    return 1;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int companion(HINSTANCE instance) {
  refuse = environment(L"WENDRAKE_STANDIN_REFUSE") == L"1";
  std::wstring const name = window_class();
  WNDCLASSW window_class_record{};
  window_class_record.lpfnWndProc = companion_procedure;
  window_class_record.hInstance = instance;
  window_class_record.lpszClassName = name.c_str();
  if (!RegisterClassW(&window_class_record)) return 2;
  // A hidden top-level window: FindWindowW does not see message-only windows.
  if (!CreateWindowExW(0, name.c_str(), L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, instance, nullptr)) {
    return 2;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  wendrake::testing::standin::log_call(GetCommandLineW());
  int count = 0;
  wendrake::common::LocalPointer<wchar_t**> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  for (int i = 1; arguments && i < count; ++i) {
    if (std::wstring(arguments.get()[i]) == L"--quit") return quit();
  }
  return companion(instance);
}
