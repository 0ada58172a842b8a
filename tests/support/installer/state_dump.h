#pragma once

// The installer tests' view of the machine: one sorted text of everything an install, upgrade or
// rollback may touch, so that two moments compare byte for byte (and with `cmp` on the host).
//
// One line per item, UTF-8, LF-terminated, sorted by byte:
//   key|HKLM\<path>                                   a registry key (64-bit view)
//   value|HKLM\<path>|<name>|<type>|<hex data>        one of its values (the default value's name empty)
//   dir|<path>|plain  or  dir|<path>|reparse          a folder (a reparse point is never entered)
//   file|<path>|plain|<size>|<sha-256>                a file; "unreadable" instead of the hash when it
//   file|<path>|reparse|<size>|-                      cannot be opened for reading
// What it covers: the uninstall entry, the text service's class key and TSF TIP key trees, the Run
// value "WendrakeLearning", the Session Manager's PendingFileRenameOperations, Program Files\Wendrake
// with everything below it, the common Start-menu folder's entries named 言屿* or holding ".install-"
// or ".rollback-", and %LOCALAPPDATA%\Wendrake (filled with canaries, which no installer run may change).

#include <string>

namespace wendrake::testing::setup {

// The whole dump as one text.
std::string StateDump();

// Writes the canaries into %LOCALAPPDATA%\Wendrake (the same bytes every time).
void PlantCanaries();

// Puts the machine back to the pristine state: everything the dump covers removed (a link itself,
// never what it points at), %LOCALAPPDATA%\Wendrake holding just the canaries.
void ResetState();

// The lines only in `before` ("- ") and only in `after` ("+ "), for a failure message.
std::string DumpDiff(std::string const& before, std::string const& after);

// Drops every line whose path (the field after the kind) equals `path` or lies below it;
// DumpOnly keeps just those lines.
std::string DumpWithout(std::string const& dump, std::wstring const& path);
std::string DumpOnly(std::string const& dump, std::wstring const& path);

}  // namespace wendrake::testing::setup
