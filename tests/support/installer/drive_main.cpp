// setup_drive.exe [--cancel] [--folder <dir>] [--timeout <ms>] <program> [arguments...]
//
// The box driver (installer_tools.h) as a program, for the host-side tests: starts <program> with the
// arguments (each quoted when it holds a space), <dir> as current folder (the program's own folder by
// default), answers every message box with OK (Cancel with --cancel) and prints, UTF-8:
//   box\t<title>\t<text, each LF written as \n>\t<icon flag in hex>\t<buttons separated by ",">
// for each box, then "exit\t<exit code>" or, after the time-out (120000 ms by default), "timeout".
// Exit code 0 when the program ended, 1 after the time-out, 2 for bad arguments or a failed start.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "common/text.h"
#include "tests/support/installer/installer_tools.h"

namespace {

void print(std::wstring const& line) {
  std::string const bytes = wendrake::common::wide_to_utf8(line + L"\n").value_or("?\n");
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::wstring escaped(std::wstring text) {
  for (size_t at = text.find(L'\n'); at != std::wstring::npos; at = text.find(L'\n', at + 2)) text.replace(at, 1, L"\\n");
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  namespace testing = wendrake::testing;
  int button = IDOK;
  std::wstring folder;
  DWORD timeout = 120000;
  int next = 1;
  for (; next < argc; ++next) {
    std::wstring const option = argv[next];
    if (option == L"--cancel") {
      button = IDCANCEL;
    } else if (option == L"--folder" && next + 1 < argc) {
      folder = argv[++next];
    } else if (option == L"--timeout" && next + 1 < argc) {
      timeout = static_cast<DWORD>(std::wcstoul(argv[++next], nullptr, 10));
    } else {
      break;
    }
  }
  if (next >= argc) {
    std::fprintf(stderr, "usage: setup_drive [--cancel] [--folder <dir>] [--timeout <ms>] <program> [arguments...]\n");
    return 2;
  }
  std::wstring const program = argv[next];
  std::wstring arguments;
  for (int i = next + 1; i < argc; ++i) {
    std::wstring const argument = argv[i];
    if (!arguments.empty()) arguments += L" ";
    arguments += argument.find(L' ') == std::wstring::npos ? argument : L"\"" + argument + L"\"";
  }
  try {
    testing::BoxRun const run = testing::DriveBoxes(
        program, arguments,
        [&](testing::Box const& box, DWORD) {
          std::wstring buttons;
          for (std::wstring const& name : box.buttons) buttons += (buttons.empty() ? L"" : L",") + name;
          wchar_t icon[16];
          swprintf(icon, 16, L"%x", box.icon);
          print(L"box\t" + box.title + L"\t" + escaped(box.text) + L"\t" + icon + L"\t" + buttons);
          return button;
        },
        timeout, folder);
    print(run.finished ? L"exit\t" + std::to_wstring(run.exit_code) : L"timeout");
    return run.finished ? 0 : 1;
  } catch (std::exception const& error) {
    std::fprintf(stderr, "setup_drive: %s\n", error.what());
    return 2;
  }
}
