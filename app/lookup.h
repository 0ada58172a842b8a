// The companion's offline lookup of a selected word or phrase in the glossary file.
#pragma once

#include <cstdint>
#include <string>

namespace wendrake::app::learning {

// A selection of UTF-16 positions; {0, 0} means that there is no usable selection.
struct Selection {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The text the word panel shows for the selection; never throws for bad input or a missing file.
std::wstring LookupLocal(std::wstring const& selection);

// What a selection from `start` to `end` of a field's text means: trimmed of blanks, at most 100
// units, on one line and not splitting a surrogate pair; {0, 0} otherwise.
Selection BoundSelection(std::wstring const& text, uint64_t start, uint64_t end);
// The English word (ASCII letters joined by ', - or U+2019) at a position; {0, 0} when there is
// none there or it is longer than 100 units.
Selection WordAt(std::wstring const& text, uint64_t position);

}  // namespace wendrake::app::learning
