// The installer's entry with recording operations, started by the entry tests so that its message
// boxes can be driven. Each operation appends "<name> quiet=<0|1>\n" to WENDRAKE_PROBE_LOG, then, as
// the environment asks: shows a confirmation (WENDRAKE_PROBE_CONFIRM=1; Cancel gives 2), throws
// (WENDRAKE_PROBE_THROW: a failure code, or "filesystem_error" or "bad_alloc" for those library
// exceptions), or returns WENDRAKE_PROBE_EXIT (0 without it).

#include <windows.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "common/handles.h"
#include "common/text.h"
#include "setup/entry.h"

namespace {

namespace detail = wendrake::setup::detail;

std::wstring environment(wchar_t const* name) {
  wchar_t buffer[4096];
  DWORD const length = GetEnvironmentVariableW(name, buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

void record(std::wstring const& line) {
  std::wstring const log = environment(L"WENDRAKE_PROBE_LOG");
  if (log.empty()) return;
  std::string const bytes = wendrake::common::wide_to_utf8(line).value_or("?\n");
  wendrake::common::FileHandle file(CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

detail::Operation probe(std::wstring name) {
  return [name](bool quiet) {
    record(name + L" quiet=" + (quiet ? L"1" : L"0") + L"\n");
    if (environment(L"WENDRAKE_PROBE_CONFIRM") == L"1" &&
        !detail::message_box(detail::BoxKind::confirmation, L"言屿 · 卸载", L"probe confirmation", quiet)) {
      return 2;
    }
    std::wstring const failure = environment(L"WENDRAKE_PROBE_THROW");
    if (failure == L"filesystem_error") {
      throw std::filesystem::filesystem_error("probe", std::make_error_code(std::errc::permission_denied));
    }
    if (failure == L"bad_alloc") throw std::bad_alloc();
    if (!failure.empty()) throw std::runtime_error(std::string(failure.begin(), failure.end()));
    std::wstring const exit_code = environment(L"WENDRAKE_PROBE_EXIT");
    return exit_code.empty() ? 0 : std::stoi(exit_code);
  };
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return detail::setup_main(GetCommandLineW(), {probe(L"install"), probe(L"uninstall"), probe(L"recover_previous"),
                                                probe(L"cleanup_failed_upgrade")});
}
