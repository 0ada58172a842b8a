#pragma once

// Internal to the release manager: its one exception, its own libsodium binding and the small helpers
// that its jobs share. The cloud client's Failure and the helpers that throw it stay out of release
// paths: the jobs tell this Failure from every other error, and the two lead to different events.

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles.h"
#include "common/sha256.h"
#include "services/sodium.h"

namespace wendrake::services::release::detail {

// The release code's exception. `unpublished` is true only when a document download was answered
// with HTTP 404.
class Failure : public std::exception {
 public:
  explicit Failure(bool isUnpublished = false) noexcept : unpublished(isUnpublished) {}
  char const* what() const noexcept override { return unpublished ? "unpublished" : "release_failure"; }
  bool unpublished = false;
};

// Throws a Failure whose `unpublished` is false.
[[noreturn]] void fail();

// Strict UTF-8 to UTF-16; invalid UTF-8 fails.
std::wstring wide(std::string const& text);

// 16 bytes of the system-preferred generator as 32 lower-case hexadecimal characters.
std::string randomSuffix();

// Writes `bytes` to a new file (CREATE_NEW, no sharing) and flushes it. Any failure fails; a file
// created before the failure is left for the caller to delete, and `created` tells whether there is
// one, so that a caller never deletes a file that was already there.
void writeFile(std::filesystem::path const& path, std::string const& bytes, bool* created = nullptr);

// HTTPS GET of `url` on the download host's "/windows/" folder, at most `maximum` bytes, ended by
// `stop` or `deadlineMs` after the start (the deadlines are in Seams). An empty `file` returns the body; otherwise the body goes
// into that new file (CREATE_NEW), must be exactly `maximum` bytes and hash to `sha256`, and a partly
// written file stays. HTTP 404 is a Failure with `unpublished` only in memory mode.
std::string get(std::string const& url, uint64_t maximum, std::atomic<bool>& stop, std::filesystem::path const& file,
                std::string const& sha256, uint64_t deadlineMs);

// The file that the install job writes into its work folder just before it opens the installer.
inline constexpr wchar_t kHandedOver[] = L"handed-over";

// Removes the "download-" work folders that earlier install jobs left in the state folder `directory`,
// each with the link-safe removal. A folder in which anything is still held open (the installer of an
// earlier update still running from it) is left whole for a later sweep; nothing is reported. With
// `keepHandedOver` (the manager's start), a folder whose job opened its installer stays as well: the
// elevation prompt of that installer may still wait, with no process of it yet and nothing open in the
// folder, and the installer starts from the folder once the prompt is answered. The next install job
// sweeps without it, as its own hand-over takes the place of the earlier one.
void sweepDownloads(std::wstring const& directory, bool keepHandedOver) noexcept;

// One command-line argument in double quotes, escaped so that the Windows command-line parser
// (CommandLineToArgvW, the C runtime) gives back exactly `argument`.
std::wstring quoted(std::wstring const& argument);

// The platform's hand-over (Seams::openInstaller): ShellExecuteExW with the verb "open" and no
// arguments; the process handle it returns is closed at once.
uint32_t openInstaller(std::wstring const& installer, std::wstring const& folder) noexcept;

// The exact bytes of extract.ps1, compiled in by a build step: the script with which PowerShell
// unpacks and checks an update package.
extern std::string_view const extractionScript;

// Owner of one Win32 file handle; 0 and INVALID_HANDLE_VALUE are never closed.
using File = common::FileHandle;

// SHA-256 (common::Sha256) whose failures fail.
struct Hash {
  common::Sha256 sha;

  Hash();
  void add(void const* data, size_t size);
  // The digest as 64 lower-case hexadecimal characters; the hash is finished after it.
  std::string hex();
};

// Opens the file `path` for reading in a way that lets nobody write, replace or delete it while the
// handle is held (no write or delete sharing; a link is opened itself), and checks through that
// handle that it is a plain file of `size` bytes whose SHA-256 is `sha256`. Any failure fails.
File openChecked(std::wstring const& path, uint64_t size, std::string const& sha256);

// libsodium.dll beside the program, bound for signature checks only. A job makes one at its start.
class Sodium {
 public:
  // Throws a Failure when the library is missing, lacks a function or fails to initialise.
  Sodium();
  Sodium(Sodium const&) = delete;
  Sodium& operator=(Sodium const&) = delete;

  // The payload of a signed envelope of at most `maximum` bytes under the release key.
  std::string payload(std::string const& text, uint64_t maximum) const;

 private:
  common::ModuleHandle module_;
  services::detail::Sodium::VerifyDetached verify_ = nullptr;
};

}  // namespace wendrake::services::release::detail
