#include "tests/support/download_fixture.h"

#include <windows.h>

#include <sstream>
#include <stdexcept>

#include "common/text.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::download {
namespace {

std::wstring ControlFolder() { return ProgramDirectory() + L"\\download-host\\control"; }

// Written beside and moved into place, so that the host never serves half a file.
void Replace(std::wstring const& path, std::string const& bytes) {
  std::wstring const temporary = path + L".tmp";
  WriteBytes(temporary, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) throw std::runtime_error("not published");
}

std::wstring Name(std::string const& name) { return std::wstring(name.begin(), name.end()); }

std::string ReadLog(wchar_t const* name) { return ReadEndedLines(ControlFolder() + L"\\" + name); }

std::vector<nlohmann::json> LinesSince(wchar_t const* name, size_t mark) {
  std::string const log = ReadLog(name);
  std::vector<nlohmann::json> lines;
  if (mark >= log.size()) return lines;
  std::istringstream stream(log.substr(mark));
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace

void Publish(std::string const& name, std::string const& bytes, std::string const& mode) {
  Replace(ControlFolder() + L"\\modes\\" + Name(name), mode);
  Replace(ControlFolder() + L"\\files\\" + Name(name), bytes);
}

void Withdraw(std::string const& name) {
  DeleteFileW((ControlFolder() + L"\\files\\" + Name(name)).c_str());
  DeleteFileW((ControlFolder() + L"\\modes\\" + Name(name)).c_str());
}

size_t RequestMark() { return ReadLog(L"requests.log").size(); }
std::vector<nlohmann::json> RequestsSince(size_t mark) { return LinesSince(L"requests.log", mark); }

void PresentCertificate(std::string const& certificate) { Replace(ControlFolder() + L"\\certificate", certificate); }

size_t ConnectionMark() { return ReadLog(L"connections.log").size(); }
std::vector<nlohmann::json> ConnectionsSince(size_t mark) { return LinesSince(L"connections.log", mark); }

}  // namespace wendrake::testing::download
