// The test side of the stand-in voice: the voice tokens a case writes into the prefix's machine
// registry, and the stand-in's call log.
#pragma once

#include <string>
#include <vector>

namespace wendrake::testing::voice {

// Removes every token this harness wrote; Wine's own token stays.
void RemoveTestTokens();
// A voice token named "WendrakeTest" + `name` for the stand-in, with this Language attribute; false
// when it could not be written.
bool AddToken(std::wstring const& name, std::wstring const& language);
// The stand-in's log, one call a line; empty when there is none yet.
std::vector<std::string> ReadLog(std::wstring const& path);

}  // namespace wendrake::testing::voice
