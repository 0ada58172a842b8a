#pragma once

// Helpers of the candidate window, exposed for its tests.

#include <windows.h>

#include <string>

#include "ime/dictionary.h"

namespace wendrake::ime::detail {

// One gloss line for a candidate row from the glossary's display result.
std::wstring DisplayGloss(DictionaryDisplay const& display);

// Where the window goes for a caret inside a work area: below the caret, or
// above it near the bottom, kept inside the work area; its lengths at `dpi`.
RECT CandidatePlacement(RECT const& caret, RECT const& work, bool compact, size_t rows, UINT dpi = 96);

// The library is loaded into every process that types, on every Windows 10: functions that later
// versions added are looked up at run time, so that their absence cannot stop it from loading.
// GetDpiForWindow (Windows 10 1607), or 96 without it or for a window that is gone.
UINT WindowDpi(HWND window) noexcept;
// GetDpiForMonitor's effective DPI (shcore.dll, Windows 8.1), or 0 when it cannot tell.
UINT MonitorDpi(HMONITOR monitor) noexcept;

}  // namespace wendrake::ime::detail
