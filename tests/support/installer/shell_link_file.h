#pragma once

// Shell link files written byte by byte (the shell link binary format), the way Windows saves a link
// whose target lies under Program Files for a 64-bit program: the target kept relative to the
// environment ("%ProgramFiles%\..."), in the link's EXP_SZ data block (flagged as present) and here
// also as the LinkInfo's local base path. Wine's own shell link ignores the EXP_SZ block and resolves
// such a text against the current folder when it is set, so only a file written this way reads back
// under Wine, as under Windows, with GetPath(SLGP_RAWPATH) giving the unexpanded text.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendrake::testing {

// The bytes of a link to `raw_target` (ASCII only, below 260 characters).
std::vector<uint8_t> ShellLinkBytes(std::string const& raw_target);

// `target` with a leading Program Files folder (any letter case) written as "%ProgramFiles%"; the
// text unchanged when it does not lie there.
std::wstring AsProgramFilesVariable(std::wstring const& target);

// Writes ShellLinkBytes of `raw_target` as the whole of `path`; false when that failed.
bool WriteEnvironmentLink(std::wstring const& path, std::wstring const& raw_target);

}  // namespace wendrake::testing
