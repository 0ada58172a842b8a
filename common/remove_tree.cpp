#include "common/remove_tree.h"

#include <windows.h>

#include <stdexcept>

#include "common/handles.h"
#include "common/links.h"

namespace wendrake::common {

namespace {

void walk_folder(std::wstring const& folder, std::vector<TreeEntry>& entries) {
  WIN32_FIND_DATAW found{};
  FindHandle search{FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0)};
  if (!search) throw std::runtime_error("tree_walk");
  do {
    std::wstring const name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring const path = folder + L"\\" + name;
    bool const link = is_link(found.dwFileAttributes, found.dwReserved0);
    entries.push_back({path, found.dwFileAttributes, link});
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) walk_folder(path, entries);
  } while (FindNextFileW(search.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) throw std::runtime_error("tree_walk");
}

}  // namespace

std::vector<TreeEntry> walk_tree(std::wstring const& root) {
  std::vector<TreeEntry> entries;
  walk_folder(root, entries);
  return entries;
}

bool remove_entry(std::wstring const& path) {
  DWORD attributes = 0;
  DWORD tag = 0;
  if (!entry_attributes(path, attributes, tag)) {
    DWORD const error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str());
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !is_link(attributes, tag)) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return DeleteFileW(path.c_str());
}

bool remove_tree(std::wstring const& path) {
  DWORD attributes = 0;
  DWORD tag = 0;
  if (!entry_attributes(path, attributes, tag)) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if (is_link(attributes, tag) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return remove_entry(path);
  bool removed = true;
  bool listed = false;
  {
    WIN32_FIND_DATAW found{};
    FindHandle search{FindFirstFileW((path + L"\\*").c_str(), &found)};
    if (!search) return false;
    do {
      std::wstring const name = found.cFileName;
      if (name != L"." && name != L"..") removed = remove_tree(path + L"\\" + name) && removed;
    } while (FindNextFileW(search.get(), &found));
    listed = GetLastError() == ERROR_NO_MORE_FILES;
  }  // the search handle must be closed before the folder can go
  return remove_entry(path) && removed && listed;
}

}  // namespace wendrake::common
