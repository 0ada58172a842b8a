#pragma once

// The installer tests' tools: a driver for the message boxes of a started program, and deny entries
// for Everyone on machine registry keys (Wine enforces access lists on keys, not on files).

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace wendrake::testing {

// One "#32770" box of the driven program as it appeared.
struct Box {
  std::wstring title;
  std::wstring text;
  std::vector<std::wstring> buttons;  // in z-order
  UINT icon = 0;                      // MB_ICONERROR, MB_ICONQUESTION, MB_ICONWARNING, MB_ICONINFORMATION or 0
};

struct BoxRun {
  bool finished = false;  // the program ended within the time-out
  DWORD exit_code = 0;
  DWORD process_id = 0;
  std::vector<Box> boxes;
};

// Called for each new box of the program; returns the button to press (IDOK, IDCANCEL, ...), or 0 to
// press nothing (the callback ended the program, for example).
using BoxAnswer = std::function<int(Box const& box, DWORD process_id)>;

// Starts `program` with `arguments` (the test's environment, the program's folder as current folder),
// records every box of that process, answers it and waits for the end. A program still running after
// `timeout_ms` is terminated.
BoxRun DriveBoxes(std::wstring const& program, std::wstring const& arguments, BoxAnswer const& answer,
                  DWORD timeout_ms = 60000);

// A deny entry for Everyone with `rights` on HKLM\`subkey` (64-bit view) while it lives; the key's
// access list as it was is put back by the destructor.
class DeniedKey {
 public:
  DeniedKey(std::wstring subkey, DWORD rights);
  DeniedKey(DeniedKey const&) = delete;
  DeniedKey& operator=(DeniedKey const&) = delete;
  ~DeniedKey();

 private:
  std::wstring subkey_;
  std::vector<unsigned char> saved_;  // self-relative descriptor with the old access list
};

// Sets (or with `value` empty, removes) a variable of the test process, which started programs inherit;
// the old state comes back with the destructor.
class ScopedVariable {
 public:
  ScopedVariable(std::wstring name, std::wstring const& value);
  ScopedVariable(ScopedVariable const&) = delete;
  ScopedVariable& operator=(ScopedVariable const&) = delete;
  ~ScopedVariable();

 private:
  std::wstring name_;
  bool had_ = false;
  std::wstring old_;
};

}  // namespace wendrake::testing
