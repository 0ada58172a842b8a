#pragma once

// Helpers of the glossary reader, exposed for its tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrake::ime::detail {

// At most two useful senses of a legacy gloss.
std::string CompactLegacy(std::string_view legacy);
// The gloss cut to `limit` bytes with "…" when longer, not splitting a
// character or an English word; sets `truncated` only when it cuts.
std::string BoundedGloss(std::string_view gloss, uint64_t limit, bool& truncated);
// Whitespace and punctuation that split a text into words for the gloss line.
bool DisplaySeparator(uint32_t codePoint);

}  // namespace wendrake::ime::detail
