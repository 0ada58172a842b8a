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

}  // namespace wendrake::ime::detail
