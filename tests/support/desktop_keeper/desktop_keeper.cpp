// Holds a prefix's desktop open for a whole test run (started by the Wine fixture, and again by the
// tests that end the prefix's wineserver). Wine closes a desktop, the virtual one and the plain X11 one
// alike, soon after its last windowed program has ended; a program that starts while it closes waits
// about 10 s, and on a loaded machine its first window may not be made at all. Its own explorer ends
// with it, so only a program can hold it.
//   desktop_keeper.exe [READY_FILE]: READY_FILE is made once the window exists, when the desktop is up.
#include <windows.h>
#include <shellapi.h>

#include "common/handles.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // A window, never shown, makes this process one of the desktop's users.
  HWND const window = CreateWindowExW(0, L"STATIC", L"Wendrake test desktop keeper", WS_POPUP, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
  if (!window) return 1;
  int count = 0;
  wendrake::common::LocalPointer<wchar_t**> const arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (arguments && count > 1) {
    wendrake::common::FileHandle const ready(
        CreateFileW(arguments.get()[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!ready) return 1;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
