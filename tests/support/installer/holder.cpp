// setup_holder.exe <share> <path> <ready file> <release file>
// setup_holder.exe engine <version folder> <ready file> <release file>
// setup_holder.exe cwd <folder> <ready file> <release file>
// setup_holder.exe aside <file> <version>
//
// Keeps <path> (a file, or a folder) open for reading with the given sharing until <release file>
// exists: <share> is any of the letters r, w and d (FILE_SHARE_READ, _WRITE, _DELETE), or "-" for no
// sharing. With <share> "load" it loads <path> as a library instead, as every application that has
// typed with the input method keeps WendrakeIme.dll and rime.dll loaded: such a file cannot be deleted
// (access denied) or opened for writing (sharing violation) but can be renamed on its volume. Once the handle is open it writes "held <process id>\n" to <ready file>; when the open
// fails it writes "error <code>\n" there and exits 2. Exit code 0 after the release, 1 for bad
// arguments. Wine enforces share modes between processes, so this stands in for an application that
// holds a file. The ready file appears whole (it is written under "<ready file>.partial" first).
//
// "engine" is an application that has typed: the folder's WendrakeIme.dll loaded, the text service's
// own Rime engine started on the folder's rime.dll and Resources\rime, "nihao" typed until candidates
// show, and the candidates looked up in the folder's glossary through the text service's reader, all
// kept until the release. Its ready line is "held <pid>" only when candidates showed and the glossary
// opened; "error engine" or "error glossary" otherwise.
//
// "cwd" makes <folder> its current folder, as a command prompt opened there does: the system keeps it
// open without delete sharing, so that it cannot be removed while the holder runs.
//
// "aside" is an installer run that ends, as a crash ends it, right after it moved <file> into the
// folder where held files wait for the restart and before it scheduled the file's deletion: it moves
// the file as the uninstall does and terminates itself with exit code 3 (2 when nothing moved).

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/handles.h"
#include "ime/dictionary.h"
#include "ime/module.h"
#include "ime/rime_runtime.h"
#include "setup/files.h"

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

void wait_for(wchar_t const* release) {
  while (GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES) Sleep(20);
}

int type_and_hold(std::wstring const& folder, wchar_t const* ready, wchar_t const* release) {
  HMODULE const library = LoadLibraryExW((folder + L"\\WendrakeIme.dll").c_str(), nullptr,
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) {
    write_ready(ready, "error " + std::to_string(GetLastError()) + "\n");
    return 2;
  }
  // The engine and the reader find their files beside the input method's library, as in a text service.
  wendrake::ime::g_module = library;
  auto engine = std::make_unique<wendrake::ime::RimeEngine>();
  wendrake::ime::EngineView view;
  for (char c : std::string("nihao")) engine->process(static_cast<unsigned char>(c), view);
  if (view.candidates.empty()) {
    write_ready(ready, "error engine\n");
    return 2;
  }
  wendrake::ime::Dictionary glossary(wendrake::ime::ModuleDirectory() + L"\\Resources\\cedict.tsv");
  if (glossary.line(0).empty()) {
    write_ready(ready, "error glossary\n");
    return 2;
  }
  for (std::string const& candidate : view.candidates) glossary.lookupDisplay(candidate);
  if (!write_ready(ready, "held " + std::to_string(GetCurrentProcessId()) + "\n")) return 1;
  wait_for(release);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"aside") {
    if (wendrake::setup::detail::move_aside(argv[2], argv[3]).empty()) return 2;
    TerminateProcess(GetCurrentProcess(), 3);
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: setup_holder <r|w|d letters, -, load, engine or cwd> <path> <ready file> <release file>\n");
    return 1;
  }
  if (std::wstring(argv[1]) == L"engine") return type_and_hold(argv[2], argv[3], argv[4]);
  if (std::wstring(argv[1]) == L"cwd") {
    if (!SetCurrentDirectoryW(argv[2])) {
      write_ready(argv[3], "error " + std::to_string(GetLastError()) + "\n");
      return 2;
    }
    if (!write_ready(argv[3], "held " + std::to_string(GetCurrentProcessId()) + "\n")) return 1;
    wait_for(argv[4]);
    return 0;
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
