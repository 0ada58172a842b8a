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

std::string ReadLog() { return ReadEndedLines(ControlFolder() + L"\\requests.log"); }

}  // namespace

void Publish(std::string const& name, std::string const& bytes, std::string const& mode) {
  Replace(ControlFolder() + L"\\modes\\" + Name(name), mode);
  Replace(ControlFolder() + L"\\files\\" + Name(name), bytes);
}

void Withdraw(std::string const& name) {
  DeleteFileW((ControlFolder() + L"\\files\\" + Name(name)).c_str());
  DeleteFileW((ControlFolder() + L"\\modes\\" + Name(name)).c_str());
}

size_t RequestMark() { return ReadLog().size(); }

std::vector<nlohmann::json> RequestsSince(size_t mark) {
  std::string const log = ReadLog();
  std::vector<nlohmann::json> requests;
  if (mark >= log.size()) return requests;
  std::istringstream lines(log.substr(mark));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

}  // namespace wendrake::testing::download
