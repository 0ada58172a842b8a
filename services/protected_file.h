#pragma once

// Internal to the services library and its diagnostic tools: the DPAPI-protected file store.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "services/sensitive.h"
#include "services/sodium.h"

namespace wendrake::services::detail {

// Owner of one Win32 file handle.
using File = common::FileHandle;

inline constexpr size_t kMaxProtectedPlaintext = 32768;
inline constexpr size_t kMaxProtectedFile = 65536;

// Writes `data` DPAPI-protected to `path` through a hidden temporary file that is moved into place;
// without `replace` an existing file makes the write fail. The target is untouched on failure.
void writeProtected(std::wstring const& path, void const* data, size_t size, bool replace, Sodium const& sodium);
// The bytes of the plain file `path` (no directory, no reparse point) of 1 to `maximum` bytes, read in
// one go while nobody may write to it; nothing on any fault, so that each caller reports its own.
std::optional<std::vector<BYTE>> readSmallFile(std::wstring const& path, size_t maximum);
// Reads and unprotects a file written by writeProtected; any fault is the storage Failure.
Sensitive readProtected(std::wstring const& path);
// True for a plain file, false when it (or its folder) is missing; directories, reparse points and
// other errors are the storage Failure.
bool exists(std::wstring const& path);

}  // namespace wendrake::services::detail
