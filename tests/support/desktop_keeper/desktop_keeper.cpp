// Holds a prefix's desktop open for a whole test run (started and ended by the Wine fixture). Wine
// closes a desktop, the virtual one and the plain X11 one alike, soon after its last windowed program
// has ended; a program that starts while it closes waits about 10 s. Its own explorer ends with it, so
// only a program can hold it.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // A window, never shown, makes this process one of the desktop's users.
  HWND const window = CreateWindowExW(0, L"STATIC", L"Wendrake test desktop keeper", WS_POPUP, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
  if (!window) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
