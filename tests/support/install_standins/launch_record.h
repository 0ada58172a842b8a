#pragma once

// What the install job's stand-ins record about their own start: the command line, the arguments as
// CommandLineToArgvW splits it, the current folder and the process id, as one JSON object written to
// the file that an environment variable names.

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/handles.h"
#include "common/text.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::standins {

inline std::string Utf8(std::wstring const& text) { return common::wide_to_utf8(text).value_or("<not utf-16>"); }

// The value of an environment variable; empty when it is not set.
inline std::wstring Environment(wchar_t const* name) {
  std::wstring value(32768, L'\0');
  DWORD const length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

inline std::vector<std::wstring> Arguments() {
  int count = 0;
  common::LocalPointer<wchar_t**> split(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::wstring> arguments;
  for (int i = 0; split && i < count; ++i) arguments.emplace_back(split.get()[i]);
  return arguments;
}

inline nlohmann::json LaunchRecord() {
  nlohmann::json record;
  record["commandLine"] = Utf8(GetCommandLineW());
  record["arguments"] = nlohmann::json::array();
  for (std::wstring const& argument : Arguments()) record["arguments"].push_back(Utf8(argument));
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  record["currentFolder"] = Utf8(folder);
  record["processId"] = GetCurrentProcessId();
  return record;
}

// Written beside and moved into place, so that a test never reads half a record.
inline void WriteRecord(std::wstring const& path, nlohmann::json const& record) {
  std::string const text = record.dump();
  std::wstring const temporary = path + L".tmp";
  WriteBytes(temporary, std::vector<uint8_t>(text.begin(), text.end()));
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) throw std::runtime_error("record");
}

}  // namespace wendrake::testing::standins
