#pragma once

// Actions that a test asks a stand-in to take while the installer waits for it: the companion
// stand-in's "--quit" (the installer's step that stops the previous companion) and the library
// stand-in's DllRegisterServer (the registration step, inside the installer's process).
//
// The variable holds actions separated by ';', each "verb" or "verb:argument"; paths must not
// contain ';' or '|', and "{pid}" in an argument stands for the installer's process id. In order:
//   in:<folder>          the rest applies only to a stand-in in <folder> (case-insensitive)
//   once:<file>          the rest applies only when <file> does not exist; it is created
//   signal:<file>        creates an empty <file>
//   wait:<file>          waits until <file> exists (at most 120 s)
//   fail                 the stand-in reports failure (exit code 1, or E_FAIL after registering)
//   crash                the process ends at once with exit code 0xC0000005, as after a crash
//   create:<file>        creates an empty <file>, e.g. "<shortcut>.install-{pid}.tmp"
//   mkdir:<folder>       creates <folder>
//   link:<shortcut>|<target>   writes a shell link to <target>, as a user editing a shortcut
//   delete:<file>        deletes <file>
//   hold:<file>          opens <file> without write or delete sharing until the process ends

#include <windows.h>

#include <string>

namespace wendrake::testing::standin {

inline constexpr wchar_t kQuitActions[] = L"WENDRAKE_STANDIN_QUIT_ACTIONS";
inline constexpr wchar_t kRegisterActions[] = L"WENDRAKE_STANDIN_REGISTER_ACTIONS";
inline constexpr wchar_t kUnregisterActions[] = L"WENDRAKE_STANDIN_UNREGISTER_ACTIONS";

// Runs the actions in `variable` for a stand-in that lies in `folder`; true when one was "fail".
bool run_actions(wchar_t const* variable, std::wstring const& folder, DWORD installer_pid);

// Appends "<process id>\t<what>\t<current folder>\n" (UTF-8) to the file named by WENDRAKE_STANDIN_LOG,
// if any: the companion logs its command line, the library its registration calls.
void log_call(std::wstring const& what);

// The environment variable's value, empty when unset.
std::wstring environment(wchar_t const* name);

}  // namespace wendrake::testing::standin
