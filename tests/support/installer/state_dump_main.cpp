// setup_state_dump.exe <output file>   writes the machine's state dump (see state_dump.h) to the file
// setup_state_dump.exe --canaries      fills %LOCALAPPDATA%\Wendrake with the canaries
// setup_state_dump.exe --reset         puts the machine back to the pristine state (ResetState)
// Exit code 0, or 1 with one line on standard error.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/handles.h"
#include "tests/support/installer/state_dump.h"

int wmain(int argc, wchar_t** argv) {
  namespace setup = wendrake::testing::setup;
  try {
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
