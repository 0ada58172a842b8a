#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wendrake::common {

// Parses "X.Y.Z" or "X.Y.Z-preview.N" (each number 1 to 6 ASCII digits) into major, minor, patch and
// a fourth place that is N for a preview and 1000000 for a release, so that comparing the four places
// in order orders the versions. Returns false for any other text; `parts` is then unusable.
bool parse_version(std::wstring const& text, std::array<uint32_t, 4>& parts);

}  // namespace wendrake::common
