/*
 * Holds helpers the tests share on Windows and under Wine. They find the test program's folder,
 * make and remove temporary folders, and read, write and replace whole files. They start child
 * programs with redirected output and changed environment variables, and make and remove host
 * symbolic links by running host commands through Wine. They also list a file's access entries,
 * hash with SHA-256 and write a folder's package manifest. Failures throw std::runtime_error, with
 * the Win32 error where it is known. A process start gets one retry, and the waits on other
 * processes are bounded.
 */
#include "tests/support/test_support.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/handles.h"
#include "common/hex.h"
#include "common/text.h"

#include <nlohmann/json.hpp>

namespace wendrake::testing {
namespace {

using common::FileHandle;
using common::KernelHandle;

// Quotes keep a program path with spaces as the command line's first token.
std::wstring Quote(std::wstring const& text) { return L"\"" + text + L"\""; }

// For messages and host command lines; the paths here are ASCII.
std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

// How long RunProgram waits for a program: far beyond a normal run (under a second), and beyond Wine's
// slowest start on a loaded machine (about 10 s).
constexpr DWORD kRunLimitMs = 60000;

// Wine's own export: the host path of a Windows path.
std::string UnixPath(std::wstring const& path) {
  using Convert = char*(__cdecl*)(wchar_t const*);
  // The export is looked up in kernel32 at run time; on Windows it is absent, so this throws.
  auto const convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("not running under Wine");
  char* unix = convert(path.c_str());
  if (!unix) throw std::runtime_error("no host path");
  std::string result = unix;
  // The returned string lives on the process heap and is freed here once copied into result.
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

// Under Wine a loaded machine has been seen to fail a child process start now and then. That one
// symptom gets one more try, announced on standard error; every other failure is the test's own.
template <typename Start>
bool StartWithOneRetry(std::string const& name, Start&& start) {
  // Only one retry, after 200 ms, and its result is final; GetLastError after a false return is
  // the second failure's error.
  if (start()) return true;
  std::fprintf(stderr, "[harness] %s did not start (error %lu); starting it once more\n", name.c_str(),
               GetLastError());
  std::fflush(stderr);
  Sleep(200);
  return start();
}


// Wine starts host programs given by their absolute host path, but hands back no handle to wait on:
// the caller polls for the effect with WaitFor.
void StartHost(std::string const& commandLine) {
  // Widened character by character, which is right only for an ASCII command line.
  std::wstring command(commandLine.begin(), commandLine.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // With no application name, the first token of the command line names the program.
  bool const started = StartWithOneRetry(commandLine, [&] {
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != FALSE;
  });
  if (!started) throw std::runtime_error("host program did not start: error " + std::to_string(GetLastError()));
  // Both handles are closed at once; nothing here waits on the host program.
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
}

template <typename Condition>
bool WaitFor(Condition&& condition) {
  // 200 checks 25 ms apart, about 5 s, then one last check.
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    Sleep(25);
  }
  return condition();
}

}  // namespace

std::wstring ProgramDirectory() {
  // 32768 characters fits the longest Windows path; GetModuleFileNameW returns the count it
  // copied.
  std::wstring path(32768, L'\0');
  DWORD const length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  // Cuts at the last backslash or slash, leaving the executable's folder without a trailing
  // separator.
  return path.substr(0, path.find_last_of(L"\\/"));
}

ScratchFolder::ScratchFolder(std::wstring const& name) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  // A number of its own per folder: a folder that a stray process still holds (one case's failure)
  // must not fail the next case that asks for the same name.
  static std::atomic<unsigned> made{0};
  // GetTempPathW ends in a backslash, so name "unit" in process 4321, as the third folder, gives
  // <temp>wendrake-test-unit-4321-3.
  path_ = std::wstring(temp) + L"wendrake-test-" + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++made);
  // Clears anything left under this exact name before the folder is created.
  RemoveTree(path_);
  if (!CreateDirectoryW(path_.c_str(), nullptr)) {
    throw std::runtime_error("scratch folder " + Narrow(path_) + " not created: error " +
                             std::to_string(GetLastError()));
  }
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

void RemoveTree(std::wstring const& path) {
  DWORD const attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A link is removed by the host rather than descended into, so the contents of its target are
  // never deleted.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    HostRemoveLink(path);
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Clears read-only and other attributes so that DeleteFileW can remove the file.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  // Children go first because RemoveDirectoryW removes only empty folders; failures here are not
  // reported.
  for (std::wstring const& name : ListFolder(path)) RemoveTree(path + L"\\" + name);
  RemoveDirectoryW(path.c_str());
}

std::vector<std::wstring> ListFolder(std::wstring const& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  common::FindHandle search{FindFirstFileW((path + L"\\*").c_str(), &found)};
  if (!search) return names;
  do {
    std::wstring const name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search.get(), &found));
  // Sorted so that callers see the same order on any file system.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadEndedLines(std::wstring const& path) {
  std::ifstream file{std::filesystem::path(path), std::ios::binary};
  std::ostringstream text;
  text << file.rdbuf();
  std::string log = text.str();
  size_t const end = log.rfind('\n');
  // Keeps text up to and including the last newline: "a\nb" gives "a\n", and text with no newline
  // gives "".
  log.resize(end == std::string::npos ? 0 : end + 1);
  return log;
}

std::vector<nlohmann::json> JsonLinesSince(std::wstring const& path, size_t mark) {
  std::string const log = ReadEndedLines(path);
  std::vector<nlohmann::json> lines;
  // mark is a byte offset into the ended text, such as the size of an earlier read. Each non-empty
  // line after it must be one JSON value, or parse throws.
  if (mark >= log.size()) return lines;
  std::istringstream stream(log.substr(mark));
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<uint8_t> ReadBytes(std::wstring const& path) {
  // FILE_SHARE_DELETE: a file just moved into place (MoveFileExW) is still open for the move's DELETE
  // access for a moment, and an open that does not share delete fails with a sharing violation then.
  // FILE_SHARE_WRITE: the file may be one that another process holds open for writing.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) throw std::runtime_error("cannot open file");
  LARGE_INTEGER size{};
  GetFileSizeEx(file.get(), &size);
  // The vector is sized from the file size and the single read must fill it exactly; an empty file
  // skips the read.
  std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
  DWORD count = 0;
  if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) ||
                         count != bytes.size())) {
    throw std::runtime_error("cannot read file");
  }
  return bytes;
}

void WriteBytes(std::wstring const& path, std::vector<uint8_t> const& bytes) {
  // CREATE_ALWAYS empties an existing file; no sharing while it is written.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("cannot create file");
  DWORD count = 0;
  if (!bytes.empty() && (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) ||
                         count != bytes.size())) {
    throw std::runtime_error("cannot write file");
  }
}

void ReplaceFile(std::wstring const& path, std::string const& bytes, char const* failure) {
  // The bytes go to path.tmp first and are then moved over path, so path itself is never seen half
  // written. A failed move throws with the caller's message.
  std::wstring const temporary = path + L".tmp";
  WriteBytes(temporary, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) throw std::runtime_error(failure);
}

KernelHandle StartProgram(std::wstring const& program, std::wstring const& arguments, StartOptions const& options) {
  std::wstring command = Quote(program);
  if (!arguments.empty()) command += L" " + arguments;
  // Inheritable, so the NUL handle made with it can be handed to the child.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Handle inheritance and STARTF_USESTDHANDLES are used only when some standard handle is given;
  // any stream left out then goes to NUL.
  bool const handles = options.input || options.output || options.error;
  FileHandle nul;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (handles) {
    nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = options.input ? options.input : nul.get();
    startup.hStdOutput = options.output ? options.output : nul.get();
    startup.hStdError = options.error ? options.error : nul.get();
  }
  // The parent's environment with the overrides, as a block.
  std::wstring environment;
  // Without overrides no block is built, and the child gets the parent's environment as it is.
  if (!options.environment.empty()) {
    std::vector<std::wstring> variables;
    wchar_t* block = GetEnvironmentStringsW();
    // The environment block is a run of NUL-ended "name=value" strings that ends with an empty
    // string.
    for (wchar_t const* entry = block; *entry; entry += wcslen(entry) + 1) variables.emplace_back(entry);
    FreeEnvironmentStringsW(block);
    for (auto const& [name, value] : options.environment) {
      // Any entry of the same name is dropped, compared without case, and the override is
      // appended. For example, Path=C:\x replaces PATH=....
      std::erase_if(variables, [&](std::wstring const& entry) {
        return entry.size() > name.size() && entry[name.size()] == L'=' &&
               CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                    static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      });
      variables.push_back(name + L"=" + value);
    }
    for (std::wstring const& entry : variables) environment += entry + L'\0';
    // The extra NUL is the empty string that ends the block.
    environment += L'\0';
  }
  PROCESS_INFORMATION process{};
  bool const started = StartWithOneRetry(Narrow(program), [&] {
    // CREATE_UNICODE_ENVIRONMENT because the block is made of wide characters.
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, handles, CREATE_UNICODE_ENVIRONMENT,
                          environment.empty() ? nullptr : environment.data(),
                          options.folder.empty() ? nullptr : options.folder.c_str(), &startup, &process) != FALSE;
  });
  if (!started) throw std::runtime_error(Narrow(command) + " did not start: error " + std::to_string(GetLastError()));
  // Only the process handle is kept; the returned KernelHandle owns it.
  CloseHandle(process.hThread);
  return KernelHandle(process.hProcess);
}

KernelHandle StartProgram(std::wstring const& program, std::wstring const& arguments, std::wstring const& outputFile) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // One handle serves standard output and error, so both streams land in one file in the order
  // written. FILE_SHARE_READ lets the test read while the child writes.
  FileHandle const output(CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) throw std::runtime_error("output file not created");
  StartOptions options;
  options.output = options.error = output.get();
  return StartProgram(program, arguments, options);
}

ProgramRun RunProgram(std::wstring const& program, std::wstring const& arguments,
                      std::vector<std::pair<std::wstring, std::wstring>> const& environment) {
  // The capture folder and its out and err files are removed when RunProgram returns or throws.
  ScratchFolder capture(L"capture");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto const open = [&](std::wstring const& name) {
    return FileHandle(CreateFileW((capture / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  std::string const command = Narrow(Quote(program) + (arguments.empty() ? L"" : L" " + arguments));
  ProgramRun run;
  {
    FileHandle out = open(L"out");
    FileHandle err = open(L"err");
    if (!out || !err) throw std::runtime_error("capture files not created");
    StartOptions options;
    options.output = out.get();
    options.error = err.get();
    options.environment = environment;
    KernelHandle const process = StartProgram(program, arguments, options);
    // The wait is bounded by kRunLimitMs, 60 s.
    if (WaitForSingleObject(process.get(), kRunLimitMs) != WAIT_OBJECT_0) {
      // Ended here, so that it frees the capture files before the next case.
      TerminateProcess(process.get(), 99);
      WaitForSingleObject(process.get(), 10000);
      throw std::runtime_error(command + " did not end within " + std::to_string(kRunLimitMs / 1000) + " s; ended it");
    }
    // Read only after the process has ended, so the code is final.
    GetExitCodeProcess(process.get(), &run.exitCode);
  }
  auto const text = [&](std::wstring const& name) {
    // Shared for writing too: a process that the program started may still hold the inherited handle.
    FileHandle file(CreateFileW((capture / name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    if (!file) {
      throw std::runtime_error("output of " + command + " not readable: error " + std::to_string(GetLastError()));
    }
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) bytes.append(buffer, count);
    return bytes;
  };
  run.out = text(L"out");
  run.err = text(L"err");
  return run;
}

bool HostDirectoryLink(std::wstring const& target, std::wstring const& link) {
  // The link's folder exists, the link itself not yet: convert the folder and append the name.
  size_t const slash = link.find_last_of(L'\\');
  // For C:\a\b this converts C:\a on the host and appends /b.
  std::string const linkPath = UnixPath(link.substr(0, slash)) + "/" + Narrow(link.substr(slash + 1));
  // Both paths go in double quotes so spaces stay inside one argument of the host command.
  StartHost("/bin/ln -s \"" + UnixPath(target) + "\" \"" + linkPath + "\"");
  // Returns false when no reparse point shows up at link within about 5 s.
  return WaitFor([&] {
    DWORD const attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  });
}

void HostRemoveLink(std::wstring const& link) {
  size_t const slash = link.find_last_of(L'\\');
  std::string const linkPath = UnixPath(link.substr(0, slash)) + "/" + Narrow(link.substr(slash + 1));
  StartHost("/bin/rm -f \"" + linkPath + "\"");
  if (!WaitFor([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; })) {
    throw std::runtime_error("host link not removed");
  }
}

std::vector<AccessEntry> StoredAccess(std::wstring const& path) {
  PACL dacl = nullptr;
  common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
  // The DACL points into the descriptor, so it is read here, before the descriptor is freed on
  // return.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            descriptor.put()) != ERROR_SUCCESS ||
      !dacl) {
    throw std::runtime_error("no access list");
  }
  return AccessEntries(dacl);
}

std::vector<AccessEntry> AccessEntries(ACL* dacl) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) throw std::runtime_error("no access entry");
    // Allowed and denied entries share this layout.
    auto const* entry = static_cast<ACCESS_ALLOWED_ACE const*>(ace);
    common::LocalPointer<wchar_t*> sid;
    // SidStart is the first DWORD of the SID stored inside the entry.
    if (!ConvertSidToStringSidW(const_cast<DWORD*>(&entry->SidStart), sid.put())) throw std::runtime_error("no SID");
    entries.push_back({entry->Header.AceType, entry->Header.AceFlags, entry->Mask, sid.get()});
  }
  return entries;
}

std::string Sha256Hex(std::vector<uint8_t> const& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR digest[32]{};
  // The && chain stops at the first failed step; whatever was opened is still closed below.
  bool const done = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                    BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                    BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()),
                                                  static_cast<ULONG>(bytes.size()), 0)) &&
                    BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) throw std::runtime_error("SHA-256");
  // 32 digest bytes become 64 lowercase hex characters.
  return common::lower_hex(digest, sizeof digest);
}

void WritePackageManifest(std::wstring const& folder, std::string const& version) {
  nlohmann::json files = nlohmann::json::object();
  // A stack of paths relative to folder, starting with "" for the folder itself, walked
  // depth-first.
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    std::wstring const relative = pending.back();
    pending.pop_back();
    for (std::wstring const& name : ListFolder(relative.empty() ? folder : folder + L"\\" + relative)) {
      std::wstring const path = relative.empty() ? name : relative + L"\\" + name;
      // The manifest leaves itself out, so that rewriting it does not change its own listing.
      if (path == L"package-manifest.json") continue;
      DWORD const attributes = GetFileAttributesW((folder + L"\\" + path).c_str());
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Folder links are not followed, and they are not listed as files either.
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(path);
        continue;
      }
      std::vector<uint8_t> const bytes = ReadBytes(folder + L"\\" + path);
      // Keys are UTF-8 with forward slashes, so bin\a.dll becomes "bin/a.dll".
      std::string key = common::wide_to_utf8(path).value();
      for (char& c : key) {
        if (c == '\\') c = '/';
      }
      // Each file records its byte count and the lowercase hex SHA-256 of its contents.
      files[key] = {{"bytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
    }
  }
  nlohmann::json const manifest{
      {"product", "言屿 Windows"}, {"architecture", "x64"}, {"version", version}, {"files", files}};
  // dump() without indent writes compact one-line JSON, which replaces any earlier manifest.
  std::string const text = manifest.dump();
  WriteBytes(folder + L"\\package-manifest.json", std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace wendrake::testing
