// The companion's offline lookup of a selected word or phrase in the glossary file.
#pragma once

#include <string>

namespace wendrake::app::learning {

// The text the word panel shows for the selection; never throws for bad input or a missing file.
std::wstring LookupLocal(std::wstring const& selection);

}  // namespace wendrake::app::learning
