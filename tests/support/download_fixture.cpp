#include "tests/support/download_fixture.h"

#include <windows.h>

#include "common/text.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::download {
namespace {

std::wstring ControlFolder() { return ProgramDirectory() + L"\\download-host\\control"; }

void Replace(std::wstring const& path, std::string const& bytes) { ReplaceFile(path, bytes, "not published"); }

std::wstring Name(std::string const& name) { return std::wstring(name.begin(), name.end()); }

std::wstring LogPath(wchar_t const* name) { return ControlFolder() + L"\\" + name; }

}  // namespace

void Publish(std::string const& name, std::string const& bytes, std::string const& mode) {
  Replace(ControlFolder() + L"\\modes\\" + Name(name), mode);
  Replace(ControlFolder() + L"\\files\\" + Name(name), bytes);
}

void Withdraw(std::string const& name) {
  DeleteFileW((ControlFolder() + L"\\files\\" + Name(name)).c_str());
  DeleteFileW((ControlFolder() + L"\\modes\\" + Name(name)).c_str());
}

size_t RequestMark() { return ReadEndedLines(LogPath(L"requests.log")).size(); }
std::vector<nlohmann::json> RequestsSince(size_t mark) { return JsonLinesSince(LogPath(L"requests.log"), mark); }

void PresentCertificate(std::string const& certificate) { Replace(ControlFolder() + L"\\certificate", certificate); }

size_t ConnectionMark() { return ReadEndedLines(LogPath(L"connections.log")).size(); }
std::vector<nlohmann::json> ConnectionsSince(size_t mark, size_t atLeast) {
  std::vector<nlohmann::json> connections = JsonLinesSince(LogPath(L"connections.log"), mark);
  for (ULONGLONG const start = GetTickCount64(); connections.size() < atLeast && GetTickCount64() - start < 5000;) {
    Sleep(20);
    connections = JsonLinesSince(LogPath(L"connections.log"), mark);
  }
  return connections;
}

}  // namespace wendrake::testing::download
