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

}  // namespace wendrake::app::learning
