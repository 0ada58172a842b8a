#pragma once

// Actions that a test asks a stand-in to take while the installer waits for it: the companion
// stand-in's "--quit" (the installer's step that stops the previous companion) and the library
// stand-in's DllRegisterServer (the registration step) and DllUnregisterServer (a fresh install's
// rollback), both inside the installer's process.
//
// The variable holds actions separated by ';', each "verb" or "verb:argument"; paths must not
// contain ';' or '|', and "{pid}" in an argument stands for the installer's process id. In order:
//   in:<folder>          the actions up to the next "in:" apply only to a stand-in in <folder>
//                        (case-insensitive); "in:*" applies to every stand-in again
//   once:<file>          the actions up to the next "in:" apply only when <file> does not exist; it
//                        is created
//   signal:<file>        creates an empty <file>
//   wait:<file>          waits until <file> exists (at most 120 s)
//   fail                 the stand-in reports failure (exit code 1, or E_FAIL after registering)
//   crash                the process ends at once with exit code 0xC0000005, as after a crash
//   create:<file>        creates an empty <file>, e.g. "<shortcut>.install-{pid}.tmp"
//   mkdir:<folder>       creates <folder>
//   link:<shortcut>|<target>   writes a shell link to <target>, as a user editing a shortcut
//   delete:<file>        deletes <file>
//   move:<file>|<new name>  renames <file>, replacing <new name>
//   hold:<file>          opens <file> without write or delete sharing until the process ends
//   create-key:<subkey> creates HKLM\<subkey>, 64-bit view
//   deny-key:<subkey>    adds a deny entry for Everyone (KEY_SET_VALUE | KEY_CREATE_SUB_KEY) to
//                        HKLM\<subkey>, 64-bit view
//   undeny-key:<subkey>  removes every deny entry from that key's access list
//   stop-at:<function>|<text>|<file>   from now on, when the installer's own code calls <function>
//                        (CreateFileW, DeleteFileW, MoveFileExW, RegCreateKeyExW or RegSetValueExW)
//                        with a path, subkey or value name that ends in <text> (case-insensitive), the
//                        call creates <file> and never returns, so that the host can end the process
//                        there. The library stays loaded for it; only the installer's imports change.
//   fail-at:<function>|<text>   the first such call of the installer's own code fails with access
//                        denied and does nothing
//   windows-shortcut     from now on the installer's own new shortcut (the ".install-" temporary it
//                        moves into place) is rewritten first as Windows saves a link for a 64-bit
//                        program: a target below Program Files kept as "%ProgramFiles%\..."
//                        (shell_link_file.h)

#include <windows.h>

#include <string>

namespace wendrake::testing::standin {

inline constexpr wchar_t kQuitActions[] = L"WENDRAKE_STANDIN_QUIT_ACTIONS";
inline constexpr wchar_t kRegisterActions[] = L"WENDRAKE_STANDIN_REGISTER_ACTIONS";
inline constexpr wchar_t kUnregisterActions[] = L"WENDRAKE_STANDIN_UNREGISTER_ACTIONS";

// Runs the actions in `variable` for a stand-in that lies in `folder`; true when one was "fail".
bool run_actions(wchar_t const* variable, std::wstring const& folder, DWORD installer_pid);

// A deny entry for Everyone with `rights` added to HKLM\`subkey` (64-bit view); false when not set.
bool deny_key(std::wstring const& subkey, DWORD rights);
// Every deny entry taken out of HKLM\`subkey`'s access list; false when not done.
bool undeny_key(std::wstring const& subkey);
// Appends "<process id>\t<what>\t<current folder>\n" (UTF-8) to the file named by WENDRAKE_STANDIN_LOG,
// if any: the companion logs its command line, the library its registration calls.
void log_call(std::wstring const& what);

// The environment variable's value, empty when unset.
std::wstring environment(wchar_t const* name);

}  // namespace wendrake::testing::standin
