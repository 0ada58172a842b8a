#include "common/program.h"

#include <windows.h>

namespace wendrake::common {

namespace {

// The longest path Windows can hand out, terminator included.
constexpr DWORD kPathBuffer = 32768;

}  // namespace

std::wstring own_executable_path() {
  std::wstring path(kPathBuffer, L'\0');
  DWORD const length = GetModuleFileNameW(nullptr, path.data(), kPathBuffer);
  if (length == 0 || length >= kPathBuffer) return {};
  path.resize(length);
  return path;
}

std::wstring folder_of(std::wstring const& path) {
  size_t const slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace wendrake::common
