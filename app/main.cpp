// Wendrake.exe, the tray companion.
#include <windows.h>

#include "app/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) { return wendrake::app::Main(instance); }
