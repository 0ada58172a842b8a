#pragma once

// Where the running program lies: its data files (Resources\, libsodium.dll) sit beside it.

#include <string>

namespace wendrake::common {

// The running program's full path from GetModuleFileNameW in a 32768-unit buffer; empty when the
// call fails or the name fills the buffer. std::bad_alloc passes through.
std::wstring own_executable_path();

// Everything of `path` before its last "\" or "/"; empty when it has neither.
std::wstring folder_of(std::wstring const& path);

}  // namespace wendrake::common
