#pragma once

// The tests' side of typing_app.exe's typist mode: starts a typist and follows what it writes.

#include <windows.h>

#include <map>
#include <string>

#include "common/handles.h"
#include "tests/support/system/typing_app.h"

namespace wendrake::testing::system {

struct TypistOptions {
  int digit = 1;         // the first digit of every sentence number, 1 to 9
  int sentences = 1;
  std::wstring token;    // the name of the foreground token mutex, which must exist
  int translateEvery = 0;
  int holdMs = 0;
};

class TypistRun {
 public:
  // Starts the typist; its output goes to `outputFile`.
  TypistRun(TypistOptions const& options, std::wstring const& outputFile);
  TypistRun(TypistRun const&) = delete;
  TypistRun& operator=(TypistRun const&) = delete;
  // Ends the typist by force when it still runs.
  ~TypistRun();

  HANDLE process() const { return process_.get(); }
  DWORD processId() const { return processId_; }
  bool ended(DWORD waitMs = 0) const { return WaitForSingleObject(process_.get(), waitMs) == WAIT_OBJECT_0; }
  DWORD exitCode() const;
  // Every line written so far, and whether one of them is exactly `line`.
  std::string lines() const;
  bool said(std::string const& line) const;
  // The key=value pairs of its "result" line; empty before it.
  std::map<std::string, double> result() const;

 private:
  std::wstring output_;
  common::KernelHandle process_;
  DWORD processId_ = 0;
};

}  // namespace wendrake::testing::system
