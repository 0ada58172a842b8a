#include "common/links.h"

#include "common/handles.h"

namespace wendrake::common {

bool is_link(DWORD attributes, DWORD reparse_tag) noexcept {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

bool entry_attributes(std::wstring const& path, DWORD& attributes, DWORD& reparse_tag) noexcept {
  // A search without wildcards finds the entry itself, with the tag the directory listing holds.
  if (path.empty() || path.find_first_of(L"*?") != std::wstring::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  WIN32_FIND_DATAW found{};
  FindHandle search{FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0)};
  if (!search) {
    DWORD const error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    // A volume or share root is listed by no folder: its attributes alone, its tag unknown.
    attributes = GetFileAttributesW(path.c_str());
    reparse_tag = 0;
    return attributes != INVALID_FILE_ATTRIBUTES;
  }
  attributes = found.dwFileAttributes;
  reparse_tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
  return true;
}

}  // namespace wendrake::common
