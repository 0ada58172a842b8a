// Saves what the screen shows of a window as a PNG beside the test programs, for people to look at:
// screens/<test>/<state>-<dpi>.png. Tests never compare these images.
#pragma once

#include <windows.h>

#include <string>

namespace wendrake::tests {

// False when the screen could not be read or the file not written.
bool SaveScreenshot(HWND window, std::wstring const& test, std::wstring const& state, UINT dpi);

}  // namespace wendrake::tests
