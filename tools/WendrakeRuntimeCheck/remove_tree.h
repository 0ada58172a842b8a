#pragma once

// Deletes the check's temporary Rime folder. std::filesystem::remove_all of MinGW follows directory
// links, so the walk is done here and a link is removed itself, never entered.

#include <windows.h>

#include <string>

namespace wendrake::runtime_check::detail {

// True when `path` and everything below it are gone.
inline bool RemoveTree(std::wstring const& path) {
  DWORD const attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str());
  }
  bool removed = true;
  WIN32_FIND_DATAW found{};
  HANDLE const search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    std::wstring const name = found.cFileName;
    if (name != L"." && name != L"..") removed = RemoveTree(path + L"\\" + name) && removed;
  } while (FindNextFileW(search, &found));
  bool const listed = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return RemoveDirectoryW(path.c_str()) && removed && listed;
}

}  // namespace wendrake::runtime_check::detail
