#pragma once

// Lengths given at 96 DPI in the pixels of a window at `dpi`: MulDiv(value, dpi, 96), a dpi of 0
// (GetDpiForWindow of a window that is gone) read as 96.

#include <windows.h>

namespace wendrake::common {

inline int ScaleToDpi(int value, unsigned dpi) { return MulDiv(value, dpi == 0 ? 96 : static_cast<int>(dpi), 96); }

}  // namespace wendrake::common
