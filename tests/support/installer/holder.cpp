// setup_holder.exe <share> <path> <ready file> <release file>
//
// Keeps <path> (a file, or a folder) open for reading with the given sharing until <release file>
// exists: <share> is any of the letters r, w and d (FILE_SHARE_READ, _WRITE, _DELETE), or "-" for no
// sharing. With <share> "load" it loads <path> as a library instead, as every application that has
// typed with the input method keeps WendrakeIme.dll and rime.dll loaded: such a file cannot be deleted
// (access denied) or opened for writing (sharing violation) but can be renamed on its volume. Once the handle is open it writes "held <process id>\n" to <ready file>; when the open
// fails it writes "error <code>\n" there and exits 2. Exit code 0 after the release, 1 for bad
// arguments. Wine enforces share modes between processes, so this stands in for an application that
// holds a file. The ready file appears whole (it is written under "<ready file>.partial" first).

#include <windows.h>

#include <cstdio>
#include <string>

#include "common/handles.h"

namespace {

// Written under another name and moved into place, so that a waiting test never reads half a line.
bool write_ready(wchar_t const* path, std::string const& text) {
  std::wstring const partial = std::wstring(path) + L".partial";
  {
    wendrake::common::FileHandle file(
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return false;
  }
  return MoveFileExW(partial.c_str(), path, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: setup_holder <r|w|d letters, - or load> <path> <ready file> <release file>\n");
    return 1;
  }
  if (std::wstring(argv[1]) == L"load") {
    HMODULE const library = LoadLibraryExW(argv[2], nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) {
      write_ready(argv[3], "error " + std::to_string(GetLastError()) + "\n");
      return 2;
    }
    if (!write_ready(argv[3], "held " + std::to_string(GetCurrentProcessId()) + "\n")) return 1;
    while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    FreeLibrary(library);
    return 0;
  }
  DWORD share = 0;
  for (wchar_t const* letter = argv[1]; *letter; ++letter) {
    switch (*letter) {
      case L'r': share |= FILE_SHARE_READ; break;
      case L'w': share |= FILE_SHARE_WRITE; break;
      case L'd': share |= FILE_SHARE_DELETE; break;
      case L'-': break;
      default:
        std::fprintf(stderr, "setup_holder: unknown share letter\n");
        return 1;
    }
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call hold a folder.
  wendrake::common::FileHandle held(CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!held) {
    write_ready(argv[3], "error " + std::to_string(GetLastError()) + "\n");
    return 2;
  }
  if (!write_ready(argv[3], "held " + std::to_string(GetCurrentProcessId()) + "\n")) return 1;
  while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  return 0;
}
