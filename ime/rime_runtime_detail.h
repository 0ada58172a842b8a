#pragma once

// Internal helpers of the Rime bridge, shared with its tests.

#include <string>
#include <string_view>

namespace wendrake::ime::detail {

// A safe copy of a string owned by librime: empty for null, for a string
// without a NUL in its first 65536 bytes, or for one that is not strict UTF-8.
std::string Text(const char* text);

}  // namespace wendrake::ime::detail
