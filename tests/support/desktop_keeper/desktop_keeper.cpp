// Holds the desktop prefix's virtual desktop open for a whole test run (started and ended by the Wine
// fixture). Wine closes a desktop a second after its last program has ended, and the next program then
// waits about 10 s for it; its own explorer ends with it, so only a program can hold it.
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
