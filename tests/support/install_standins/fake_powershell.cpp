// Windows PowerShell for the install job's tests: a ctest fixture copies it over
// system32\WindowsPowerShell\v1.0\powershell.exe in the test prefix, where Wine has only a stub that
// exits 0. It records its start (launch_record.h) with the bytes of its -File script, in hex, to
// WENDRAKE_TEST_POWERSHELL_LOG, and then does what WENDRAKE_TEST_POWERSHELL says:
//   copy=<folder>  copies the staged package tree in <folder> to its -Destination, adds "copied": true
//                  to the record and exits 0; a staged directory link becomes a host link to it, as
//                  Wine shows only those as reparse points
//   exit=<n>       exits with n
//   hang           never ends
// Before that it records in "archive" whether it could open its -Archive for reading, and whether it
// could open it for writing, delete it or rename it, as another program of the user might try.
// Anything else, or a step that fails, exits with 90 and adds "error" to the record.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/hex.h"
#include "tests/support/install_standins/launch_record.h"
#include "tests/support/test_support.h"

namespace {

using namespace wendrake::testing;

std::wstring ArgumentAfter(std::vector<std::wstring> const& arguments, wchar_t const* name) {
  for (size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) return arguments[i + 1];
  }
  throw std::runtime_error("no argument after " + standins::Utf8(name));
}

void CopyTree(std::wstring const& from, std::wstring const& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr)) throw std::runtime_error("cannot create " + standins::Utf8(to));
  for (std::wstring const& name : ListFolder(from)) {
    std::wstring const source = from + L"\\" + name;
    std::wstring const target = to + L"\\" + name;
    DWORD const attributes = GetFileAttributesW(source.c_str());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      if (!HostDirectoryLink(source, target)) throw std::runtime_error("no link " + standins::Utf8(target));
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      CopyTree(source, target);
    } else if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) {
      throw std::runtime_error("cannot copy " + standins::Utf8(source));
    }
  }
}

// What another process can do with `path` while the job runs.
nlohmann::json Probe(std::wstring const& path) {
  auto const opens = [&](DWORD access, DWORD sharing) {
    HANDLE const file = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  };
  nlohmann::json probe;
  probe["read"] = opens(GENERIC_READ, FILE_SHARE_READ);
  probe["write"] = opens(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  std::wstring const moved = path + L".moved";
  probe["rename"] = MoveFileExW(path.c_str(), moved.c_str(), 0) != FALSE;
  if (probe["rename"]) MoveFileExW(moved.c_str(), path.c_str(), 0);
  probe["delete"] = DeleteFileW(path.c_str()) != FALSE;
  return probe;
}

}  // namespace

int wmain() {
  std::wstring const log = standins::Environment(L"WENDRAKE_TEST_POWERSHELL_LOG");
  nlohmann::json record = standins::LaunchRecord();
  try {
    std::vector<std::wstring> const arguments = standins::Arguments();
    std::vector<uint8_t> const script = ReadBytes(ArgumentAfter(arguments, L"-File"));
    record["script"] = wendrake::common::lower_hex(script.data(), script.size());
    record["archive"] = Probe(ArgumentAfter(arguments, L"-Archive"));
    standins::WriteRecord(log, record);

    std::wstring const action = standins::Environment(L"WENDRAKE_TEST_POWERSHELL");
    if (action.rfind(L"copy=", 0) == 0) {
      CopyTree(action.substr(5), ArgumentAfter(arguments, L"-Destination"));
      record["copied"] = true;
      standins::WriteRecord(log, record);
      return 0;
    }
    if (action.rfind(L"exit=", 0) == 0) return std::stoi(action.substr(5));
    if (action == L"hang") {
      for (;;) Sleep(INFINITE);
    }
    throw std::runtime_error("unknown action " + standins::Utf8(action));
  } catch (std::exception const& error) {
    std::fprintf(stderr, "fake_powershell: %s\n", error.what());
    try {
      record["error"] = error.what();
      standins::WriteRecord(log, record);
    } catch (...) {
    }
    return 90;
  }
}
