#pragma once

// The installer's entry: processor check, COM apartment, command line, the machine-wide setup mutex,
// the dispatch to one operation, the one error boundary and the message-box conventions.

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace wendrake::setup::detail {

inline constexpr wchar_t kSetupMutex[] = L"Global\\Wendrake.Windows.Preview.Setup";
inline constexpr wchar_t kErrorTitle[] = L"言屿 · 操作失败";
// Titles that several operations share.
inline constexpr wchar_t kPlainTitle[] = L"言屿";
inline constexpr wchar_t kRetryTitle[] = L"言屿 · 请稍后重试";
inline constexpr wchar_t kUnfinishedTitle[] = L"言屿 · 清理未完成";
// The uninstall's finishing text when files wait for the restart; an install that meets such a folder
// shows it too.
inline constexpr wchar_t kRestartText[] =
    L"输入法注册和启动项已移除。部分正在使用的文件将于重启后清理，请重启电脑。个人资料已保留。";

// Every failure of an operation is a std::runtime_error whose text is its code.
[[noreturn]] inline void fail(char const* code) { throw std::runtime_error(code); }

// Each operation takes the quiet flag and returns the exit code; failures are thrown.
using Operation = std::function<int(bool quiet)>;
struct Operations {
  Operation install;
  Operation uninstall;
  Operation recover_previous;
  Operation cleanup_failed_upgrade;
};

struct Switches {
  bool uninstall = false;
  bool recover = false;
  bool cleanup = false;
  bool quiet = false;
};
// Whole, case-sensitive matches from the second argument on; anything else is ignored.
Switches parse_switches(wchar_t const* command_line);

enum class BoxKind : UINT {
  information = MB_OK | MB_ICONINFORMATION,
  confirmation = MB_OKCANCEL | MB_ICONQUESTION,
  // The install confirmation: an informational OK/Cancel box, as the companion's update box.
  notice_confirmation = MB_OKCANCEL | MB_ICONINFORMATION,
  warning = MB_OK | MB_ICONWARNING,
  error = MB_OK | MB_ICONERROR,
};
// Shows an ownerless box unless `quiet`. True when it was a confirmation of either kind that the user accepted, or
// any confirmation under quiet; for the other kinds the result means nothing.
bool message_box(BoxKind kind, wchar_t const* title, std::wstring const& text, bool quiet);

// The message the error box shows for a failure code.
std::wstring error_message(std::string const& code);

// IsWow64Process2, which Windows 10 1709 and later have: it tells the real machine also to a program
// that runs under emulation.
using NativeMachineQuery = BOOL(WINAPI*)(HANDLE process, USHORT* process_machine, USHORT* native_machine);
// True when the machine itself is x64: through `query` when given, else GetNativeSystemInfo, which an
// x64 program under emulation on ARM64 sees as x64.
bool native_machine_is_x64(NativeMachineQuery query) noexcept;
// The system's IsWow64Process2, null where it does not exist.
NativeMachineQuery native_machine_query() noexcept;

// The whole run: returns the exit code. `command_line` is the process's, `operations` the four
// operations to dispatch to.
int setup_main(wchar_t const* command_line, Operations const& operations);

}  // namespace wendrake::setup::detail
