#pragma once

// The installer tests' tools: a driver for the message boxes of a started program, and deny entries
// for Everyone on machine registry keys (Wine enforces access lists on keys, not on files).

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"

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

// Starts `program` with `arguments` (the test's environment; `folder` as current folder, the program's
// own folder when empty), records every box of that process, answers it and waits for the end. A
// program still running after `timeout_ms` is terminated.
BoxRun DriveBoxes(std::wstring const& program, std::wstring const& arguments, BoxAnswer const& answer,
                  DWORD timeout_ms = 60000, std::wstring const& folder = L"");
// The same for a process started otherwise (ShellExecuteExW, say).
BoxRun DriveStarted(common::KernelHandle process, BoxAnswer const& answer, DWORD timeout_ms = 60000);

// Carries out the deletions scheduled in PendingFileRenameOperations, in order, and removes the value:
// what the next start of Windows does with them, for the tests that cannot end the prefix's
// wineserver. Returns the paths deleted.
std::vector<std::wstring> RestartDeletions();

// The stand-ins and tools below tests\bin\installer: InstallerFile(L"setup_holder.exe"), ...
std::wstring InstallerFile(std::wstring const& name);
// The installer of `version`: the shipped one for the build's own version, else a test-only one
// built from the same sources ("0.1.2", "0.1.3-preview.2", "0.1.4").
std::wstring InstallerOf(std::wstring const& version);

// Fills `folder` as an extracted package: that installer beside a Payload of the stand-ins
// (Wendrake.exe, WendrakeIme.dll, rime.dll, libsodium.dll, Resources\cedict.tsv), with the list of
// that Payload stamped into the installer as the package build writes it.
void MakePackage(std::wstring const& folder, std::wstring const& installer);

// The payload list of the files below `payload`, as the package build writes it.
std::string PayloadListOf(std::wstring const& payload);
// Writes `list` as the payload list resource of the program `installer`, replacing one it has.
void StampPayloadList(std::wstring const& installer, std::string const& list);
// The package `folder`'s installer stamped with the list of the package's Payload as it is now: a
// test that changed the payload on purpose calls it to go past the check.
void StampPackage(std::wstring const& folder);
// The payload list resource of the program `installer`; nullopt when it has none.
std::optional<std::string> PayloadListIn(std::wstring const& installer);

// A file held open by setup_holder.exe with the given sharing ("r", "rw", "-", ...), or with "load"
// loaded as a library, while it lives.
class Holder {
 public:
  Holder(std::wstring const& path, std::wstring const& share);
  Holder(Holder const&) = delete;
  Holder& operator=(Holder const&) = delete;
  ~Holder();
  // The holder's first line: "held <pid>" or "error <code>".
  std::string const& state() const { return state_; }
  // Releases the file and waits for the holder's end; its exit code.
  DWORD release();

 private:
  std::wstring signals_;
  common::KernelHandle process_;
  std::string state_;
};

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
