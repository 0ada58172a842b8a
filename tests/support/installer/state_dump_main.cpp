// setup_state_dump.exe <output file>   writes the machine's state dump (see state_dump.h) to the file
// setup_state_dump.exe --canaries      fills %LOCALAPPDATA%\Wendrake with the canaries
// setup_state_dump.exe --reset         puts the machine back to the pristine state (ResetState)
// setup_state_dump.exe --legacy-shortcut <target>   writes the legacy Start-menu shortcut, a shell
//                                      link to <target>, as an earlier installation left it
// Exit code 0, or 1 with one line on standard error.

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/com_ptr.h"
#include "common/handles.h"
#include "setup/files.h"
#include "tests/support/installer/state_dump.h"

int wmain(int argc, wchar_t** argv) {
  namespace setup = wendrake::testing::setup;
  try {
    if (argc == 3 && std::wstring(argv[1]) == L"--legacy-shortcut") {
      if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) throw std::runtime_error("no COM");
      wendrake::common::ComPtr<IShellLinkW> link;
      wendrake::common::ComPtr<IPersistFile> file;
      if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())) ||
          FAILED(link->SetPath(argv[2])) || FAILED(link.query(file)) ||
          FAILED(file->Save(wendrake::setup::detail::shortcut_path(true).c_str(), TRUE))) {
        throw std::runtime_error("shortcut not written");
      }
      return 0;
    }
    if (argc != 2) throw std::runtime_error("usage: setup_state_dump <output file> | --canaries | --reset");
    if (std::wstring(argv[1]) == L"--canaries") {
      setup::PlantCanaries();
      return 0;
    }
    if (std::wstring(argv[1]) == L"--reset") {
      setup::ResetState();
      return 0;
    }
    std::string const dump = setup::StateDump();
    wendrake::common::FileHandle file(
        CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), dump.data(), static_cast<DWORD>(dump.size()), &written, nullptr) ||
        written != dump.size()) {
      throw std::runtime_error("output not written");
    }
    return 0;
  } catch (std::exception const& error) {
    std::fprintf(stderr, "setup_state_dump: %s\n", error.what());
    return 1;
  }
}
