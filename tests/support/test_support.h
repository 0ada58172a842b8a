#pragma once

// Helpers of the Windows test programs: scratch folders, child programs, file bytes, and links made
// on the host side (the only directory links that Wine shows as reparse points).

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/handles.h"

namespace wendrake::testing {

// The folder of the running test program.
std::wstring ProgramDirectory();

// A new, empty folder below the temporary folder, removed again by the destructor.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::wstring const& name);
  ScratchFolder(ScratchFolder const&) = delete;
  ScratchFolder& operator=(ScratchFolder const&) = delete;
  ~ScratchFolder();
  std::wstring const& path() const { return path_; }
  std::wstring operator/(std::wstring const& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Deletes a folder tree. A directory link is removed itself and never entered.
void RemoveTree(std::wstring const& path);

// The names in a folder (without "." and ".."), sorted.
std::vector<std::wstring> ListFolder(std::wstring const& path);

std::vector<uint8_t> ReadBytes(std::wstring const& path);
// A log that another process appends lines to, up to the last line it has ended with "\n" (one being
// written is left for the next read); empty when there is no such file.
std::string ReadEndedLines(std::wstring const& path);
// The JSON lines that such a log has ended since `mark`, the size of its ended lines read earlier.
std::vector<nlohmann::json> JsonLinesSince(std::wstring const& path, size_t mark);
void WriteBytes(std::wstring const& path, std::vector<uint8_t> const& bytes);
// Written beside and moved into place, so that a host process never reads half a file; throws `failure`
// when the move fails.
void ReplaceFile(std::wstring const& path, std::string const& bytes, char const* failure);

struct ProgramRun {
  DWORD exitCode = 0;
  std::string out;
  std::string err;
};
// Runs a program to its end with stdout and stderr captured; `environment` entries replace or add
// variables. Throws, naming the command, when it does not start, or when it has not ended within 60 s
// (it is then ended, so that it holds nothing of the next case).
ProgramRun RunProgram(std::wstring const& program, std::wstring const& arguments = L"",
                      std::vector<std::pair<std::wstring, std::wstring>> const& environment = {});

// How StartProgram starts a program. Standard handles given must be inheritable; once one is given,
// the others read from or write to NUL. None given: the program gets none of this process's handles.
struct StartOptions {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // Variables that replace or add to this process's environment.
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  std::wstring folder;  // its current folder; empty: this process's
};
// Starts a program without waiting for it; the handle of its process. Throws, naming the command, when
// it does not start.
common::KernelHandle StartProgram(std::wstring const& program, std::wstring const& arguments = L"",
                                  StartOptions const& options = {});
// The same with the program's standard output and error written to `outputFile` (created anew), which
// ReadEndedLines can follow while the program runs.
common::KernelHandle StartProgram(std::wstring const& program, std::wstring const& arguments,
                                  std::wstring const& outputFile);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::vector<uint8_t> const& bytes);
// Writes `folder`\package-manifest.json as an update package carries it: product, architecture,
// `version`, and every other file below `folder` with its size and SHA-256.
void WritePackageManifest(std::wstring const& folder, std::string const& version);

// One entry of an access list as it is stored: its type, inheritance flags, access mask and SID string.
struct AccessEntry {
  BYTE type = 0;
  BYTE flags = 0;
  DWORD mask = 0;
  std::wstring sid;
  bool operator==(AccessEntry const&) const = default;
};
// The access list stored on the file or folder `path`, read back from the file system; throws when it
// cannot be read.
std::vector<AccessEntry> StoredAccess(std::wstring const& path);
// The entries of the access list `dacl`; throws when one cannot be read.
std::vector<AccessEntry> AccessEntries(ACL* dacl);

// `ln -s target link` on the host, both given as Windows paths; true when the link is there.
bool HostDirectoryLink(std::wstring const& target, std::wstring const& link);
// `rm -f link` on the host.
void HostRemoveLink(std::wstring const& link);

}  // namespace wendrake::testing
