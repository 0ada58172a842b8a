// What the screen shows: the pixels of a small rectangle for tests to sample, and a window saved as a
// PNG beside the test programs for people to look at, screens/<test>/<state>-<dpi>.png. Tests never
// compare these images.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendrake::tests {

// What the screen shows of a rectangle (screen pixels), row by row as 0x00RRGGBB; empty when the
// screen could not be read.
std::vector<uint32_t> ScreenPixels(RECT const& rect);

// False when the screen could not be read or the file not written.
bool SaveScreenshot(HWND window, std::wstring const& test, std::wstring const& state, UINT dpi);

}  // namespace wendrake::tests
