/*
 * Starts typing_app.exe in typist mode with its options on the command line, sends its standard
 * output and error into one file, and reads that file back for the tests. Only lines that end in a
 * newline are read, so a line still being written is not seen. The destructor force-ends a typist
 * that still runs.
 */
#include "tests/support/system/typist_run.h"

#include <sstream>

#include "tests/support/test_support.h"

namespace wendrake::testing::system {

TypistRun::TypistRun(TypistOptions const& options, std::wstring const& outputFile) : output_(outputFile) {
  // With digit 2, 5 sentences, token T and the defaults this gives "--typist 2 5 T 0 0". The token
  // goes in unquoted, so it must hold no space to stay one argument.
  std::wstring const arguments = std::wstring(kTypistMode) + L" " + std::to_wstring(options.digit) + L" " +
                                 std::to_wstring(options.sentences) + L" " + options.token + L" " +
                                 std::to_wstring(options.translateEvery) + L" " + std::to_wstring(options.holdMs);
  process_ = StartProgram(ProgramDirectory() + L"\\typing_app.exe", arguments, output_);
  processId_ = GetProcessId(process_.get());
}

TypistRun::~TypistRun() {
  // Exit code 99 marks a forced end; the wait of up to 10 s lets the process actually end before
  // the object goes.
  if (process_ && !ended()) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 10000);
  }
}

DWORD TypistRun::exitCode() const {
  // STILL_ACTIVE stays the answer while the typist runs, and also when the query fails.
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::string TypistRun::lines() const { return ReadEndedLines(output_); }

bool TypistRun::said(std::string const& line) const {
  // The added leading newline lets the first line match like any other; lines() ends every line
  // with a newline, so the last one matches too.
  std::string const all = "\n" + lines();
  return all.find("\n" + line + "\n") != std::string::npos;
}

std::map<std::string, double> TypistRun::result() const {
  std::map<std::string, double> values;
  std::string const all = lines();
  size_t const at = all.find("result ");
  if (at == std::string::npos) return values;
  // Skips the 7 characters of "result " and stops at that line's newline. For example, "result n=3
  // ms=12.5" gives n=3 and ms=12.5.
  std::istringstream pairs(all.substr(at + 7, all.find('\n', at) - at - 7));
  for (std::string pair; pairs >> pair;) {
    size_t const equals = pair.find('=');
    // A pair without '=' is skipped, a repeated key keeps its last value, and a value that is not
    // a number makes std::stod throw.
    if (equals != std::string::npos) values[pair.substr(0, equals)] = std::stod(pair.substr(equals + 1));
  }
  return values;
}

}  // namespace wendrake::testing::system
