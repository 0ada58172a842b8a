#include "tests/support/companion_run.h"

#include <cstdio>
#include <exception>

#include "app/broker.h"
#include "tests/support/gui.h"
#include "tests/support/test_support.h"

namespace wendrake::testing {

std::wstring CompanionPath() { return ProgramDirectory() + L"\\Wendrake.exe"; }

std::wstring CompanionWindowClass() { return L"WendrakeBrokerWindow-" + app::CurrentUserSid(); }

HWND WaitForCompanionWindow(std::chrono::milliseconds patience) {
  auto const deadline = std::chrono::steady_clock::now() + patience;
  std::wstring const className = CompanionWindowClass();
  std::wstring const mutexName = app::InstanceMutexName(app::CurrentUserSid());
  for (;;) {
    // The companion makes its windows before it claims its instance mutex, and until then a
    // "--quit" finds no companion running: it is up once both are there.
    HWND const window = FindWindowW(className.c_str(), nullptr);
    if (window && common::MutexHandle(OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()))) return window;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    Sleep(20);
  }
}

HWND ChildWithId(HWND parent, wchar_t const* className, int id) {
  for (HWND child = FindWindowExW(parent, nullptr, className, nullptr); child;
       child = FindWindowExW(parent, child, className, nullptr)) {
    if (GetDlgCtrlID(child) == id) return child;
  }
  return nullptr;
}

bool StartLearning(CompanionRun const& companion) {
  // The settings window comes first; its controls, the card, the word panel and the pipe follow.
  HWND box = nullptr;
  bool const ready = companion.window() && PumpUntil([&] {
    box = companion.control(L"BUTTON", 100);
    HWND const panel = FindWindowW(L"WendrakeWordPanelV1", nullptr);
    return box && FindWindowW(L"WendrakeLearningPanelV1", nullptr) && panel && ChildWithId(panel, L"Button", 223);
  });
  std::wstring const pipe = L"\\\\.\\pipe\\WendrakeLearning-" + app::CurrentUserSid();
  if (!ready || !PumpUntil([&] { return WaitNamedPipeW(pipe.c_str(), 100) != FALSE; })) return false;
  SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
  SendMessageW(companion.window(), WM_COMMAND, MAKEWPARAM(100, BN_CLICKED), reinterpret_cast<LPARAM>(box));
  return true;
}

CompanionRun::CompanionRun(std::wstring const& arguments, std::wstring program)
    : program_(std::move(program)), process_(StartProgram(program_, arguments)), window_(WaitForCompanionWindow()) {}

CompanionRun::~CompanionRun() {
  if (!process_ || ended()) return;
  try {
    RunProgram(program_, L"--quit");
  } catch (std::exception const& error) {
    // A destructor must not throw; the companion is ended below all the same.
    std::fprintf(stderr, "[harness] quitting the companion: %s\n", error.what());
  }
  if (WaitForSingleObject(process_.get(), 20000) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 3);
    WaitForSingleObject(process_.get(), 10000);
  }
}

HWND CompanionRun::control(wchar_t const* className, int id, int nth) const {
  struct Search {
    wchar_t const* className;
    int id;
    int skip;
    HWND found;
  } search{className, id, nth, nullptr};
  // EnumChildWindows walks every descendant, the content pane's controls included.
  EnumChildWindows(
      window_,
      [](HWND child, LPARAM parameter) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(parameter);
        wchar_t name[64]{};
        GetClassNameW(child, name, 64);
        if (GetDlgCtrlID(child) != search.id || lstrcmpiW(name, search.className) != 0) return TRUE;
        if (search.skip-- > 0) return TRUE;
        search.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

DWORD CompanionRun::quit() { return RunProgram(program_, L"--quit").exitCode; }

bool CompanionRun::ended(DWORD waitMs) const { return WaitForSingleObject(process_.get(), waitMs) == WAIT_OBJECT_0; }

DWORD CompanionRun::exitCode() const {
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

}  // namespace wendrake::testing
