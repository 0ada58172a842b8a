/*
 * Test-side helpers for a real installation. The path helpers (package, install root, version
 * folder, user data) and the autostart reader feed ResetMachine, the two setup runners and
 * StartCompanionAsLogon. SwitchOnLearning then works the running companion's settings window with
 * real clicks. TypingApp talks to typing_app.exe over its one-line-per-command protocol.
 * VisibleWindow finds a process's window by class, for example the candidate window.
 */
#include "tests/support/system/installed_system.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "build_config.h"
#include "common/handles.h"
#include "common/hex.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "ime/candidate_window.h"
#include "setup/files.h"
#include "setup/registry.h"
#include "tests/support/gui.h"
#include "tests/support/installer/state_dump.h"
#include "tests/support/line_protocol.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::system {
namespace {

// A text that does not convert from UTF-8 becomes "?" rather than throwing.
std::wstring Wide(std::string const& utf8) { return common::utf8_to_wide(utf8).value_or(L"?"); }

// Each message box is answered OK so that no run stops on a prompt; 120000 ms is the two-minute
// limit.
BoxRun Drive(std::wstring const& program, std::wstring const& arguments, std::wstring const& folder) {
  return DriveBoxes(program, arguments, [](Box const&, DWORD) { return IDOK; }, 120000, folder);
}

}  // namespace

std::wstring PackageFolder() { return ProgramDirectory() + L"\\package"; }

std::filesystem::path InstallRoot() { return wendrake::setup::detail::install_root(); }

std::filesystem::path VersionFolder() { return InstallRoot() / kVersionW; }

std::wstring UserDataFolder() {
  common::CoTaskPointer<wchar_t*> path;
  // KF_FLAG_DONT_VERIFY returns the path even when the folder does not exist yet, as on a fresh
  // prefix.
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, path.put()))) {
    throw std::runtime_error("no local application data folder");
  }
  return std::wstring(path.get()) + L"\\Wendrake";
}

std::wstring AutostartCommand() {
  common::RegKey key;
  // KEY_WOW64_64KEY reads the 64-bit view, where the installer writes the value.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wendrake::setup::detail::kRunKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return L"";
  }
  wchar_t value[2048]{};
  // The size leaves out one wchar_t, so the zeroed buffer keeps a terminator even when the stored
  // data has none. Data that is not REG_SZ reads as "".
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), wendrake::setup::detail::kAutostartValue, nullptr, &type, reinterpret_cast<BYTE*>(value),
                       &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return L"";
  }
  return value;
}

void ResetMachine() {
  // A user data folder that cannot be removed throws, so no case starts on a half-reset machine.
  setup::ResetState();
  // ResetState leaves the installer tests' canaries; the companion's data starts empty instead.
  if (!common::remove_tree(UserDataFolder())) throw std::runtime_error("user data not removed");
}

BoxRun RunPackageSetup(std::wstring const& arguments) {
  return Drive(PackageFolder() + L"\\WendrakeSetup.exe", arguments, PackageFolder());
}

BoxRun RunInstalledSetup(std::wstring const& arguments) {
  std::filesystem::path const folder = VersionFolder();
  return Drive((folder / wendrake::setup::detail::kSetupExe).native(), arguments, folder.native());
}

std::unique_ptr<CompanionRun> StartCompanionAsLogon() {
  std::wstring const command = AutostartCommand();
  if (command.empty()) throw std::runtime_error("no autostart value");
  int count = 0;
  // CommandLineToArgvW strips the quotes, so parts[0] is the bare program path.
  common::LocalPointer<wchar_t**> parts(CommandLineToArgvW(command.c_str(), &count));
  if (!parts || count < 1) throw std::runtime_error("the autostart value does not parse");
  // The rest of the command line exactly as written after the program.
  std::wstring arguments;
  // With `"C:\W\W.exe" -a`, the closing quote is at 11, so program_end is 12. Spaces after it are
  // skipped and arguments is "-a". An unquoted command ends the program at the first space.
  size_t const program_end = command[0] == L'"' ? command.find(L'"', 1) + 1 : command.find(L' ');
  if (program_end != std::wstring::npos && program_end < command.size()) {
    arguments = command.substr(command.find_first_not_of(L' ', program_end));
  }
  return std::make_unique<CompanionRun>(arguments, std::wstring(parts.get()[0]));
}

std::string SwitchOnLearning(CompanionRun& companion, bool automaticTranslation) {
  // The second start is expected to exit 0 after it makes the running companion show its settings.
  ProgramRun const second = RunProgram((VersionFolder() / L"Wendrake.exe").native());
  if (second.exitCode != 0) return "the second start ended with " + std::to_string(second.exitCode);
  HWND const settings = companion.window();
  if (!PumpUntil([&] { return IsWindowVisible(settings) != FALSE; })) return "the settings window did not show";
  // The window moves to (40, 40) without resizing or activation. BringToFront then gives the
  // clicks a known foreground.
  SetWindowPos(settings, HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  if (!BringToFront(settings)) return "the settings window did not come to the front";
  HWND const cloudBox = companion.control(L"BUTTON", 100);
  HWND const autoBox = companion.control(L"BUTTON", 101);
  if (!cloudBox || !autoBox) return "the learning switches were not found";
  auto const checked = [](HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; };
  Click(CentreOf(RectIn(cloudBox)));
  // The automatic box is waited for until it is enabled, since it becomes clickable only after
  // cloud learning is on.
  if (!PumpUntil([&] { return checked(cloudBox) && IsWindowEnabled(autoBox); })) return "cloud learning did not switch on";
  if (!automaticTranslation) return "";
  Click(CentreOf(RectIn(autoBox)));
  if (!PumpUntil([&] { return checked(autoBox); })) return "automatic translation did not switch on";
  return "";
}

TypingApp::TypingApp() : CommandProcess(ProgramDirectory() + L"\\typing_app.exe", L"") {
  // The greeting is "ready <hex path>"; everything after the first space is the UTF-8 path in hex.
  library_ = Wide(Unhex(greeting().substr(greeting().find(' ') + 1)));
  std::istringstream windows(command("windows"));
  std::string word;
  unsigned long long window = 0, edit = 0;
  // An answer such as "windows 1a2b 3c4d" gives window 0x1a2b and edit 0x3c4d; std::hex applies to
  // both numbers.
  windows >> word >> std::hex >> window >> edit;
  window_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  edit_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(edit));
}

TypingApp::Typed TypingApp::type(std::string const& keys) {
  // Allows 60 s, since a whole key sequence is answered only after its last key.
  std::string const answer = command("keys " + keys, 60000);
  Typed typed;
  std::istringstream line(answer);
  std::string word, times;
  if (!(line >> word >> typed.eaten >> times) || word != "typed") {
    throw std::runtime_error("typing_app answered \"" + answer + "\" to keys " + keys);
  }
  std::istringstream each(times);
  // The answer "typed 3 120,98,101" gives eaten 3 and times {120, 98, 101}. For no keys the times
  // field is "-", which adds nothing.
  for (std::string time; std::getline(each, time, ',');) {
    if (time != "-") typed.microseconds.push_back(std::atoll(time.c_str()));
  }
  return typed;
}

void TypingApp::place(RECT const& rect) {
  // The rect {10, 20, 110, 70} is sent as "place 10 20 100 50": left and top, then width and
  // height.
  std::string const command = "place " + std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
                              std::to_string(rect.right - rect.left) + " " + std::to_string(rect.bottom - rect.top);
  if (std::string const answer = this->command(command); answer != "placed") {
    throw std::runtime_error("typing_app answered \"" + answer + "\" to " + command);
  }
}

std::wstring TypingApp::text() {
  std::string const answer = command("text");
  // rfind at 0 checks the prefix. An empty document answers just "text", and anything up to five
  // characters gives L"".
  if (answer.rfind("text", 0) != 0) throw std::runtime_error("typing_app answered \"" + answer + "\" to text");
  return answer.size() > 5 ? Wide(Unhex(answer.substr(5))) : L"";
}

std::wstring TypingApp::editText() const { return WindowText(edit_); }

bool TypingApp::foreground() { return command("foreground") == "foreground 1"; }

HWND VisibleWindow(DWORD processId, wchar_t const* className) {
  struct Search {
    DWORD processId;
    wchar_t const* className;
    HWND found;
  } search{processId, className, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64]{};
        GetClassNameW(window, name, 64);
        // Each window that fails a test returns TRUE to go on. The class buffer holds 64
        // characters, so a longer name is truncated and never matches.
        if (owner != search.processId || lstrcmpiW(name, search.className) != 0 || !IsWindowVisible(window)) return TRUE;
        search.found = window;
        // FALSE stops the enumeration at the first match.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND CandidateWindow(DWORD processId) { return VisibleWindow(processId, ime::CandidateWindow::kClassName); }

}  // namespace wendrake::testing::system
