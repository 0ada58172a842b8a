// The install job: the confirmed release is checked against a freshly verified manifest, its package
// is downloaded into a new work folder, Windows PowerShell unpacks and checks it with the compiled-in
// extraction script, the unpacked files are checked once more, and the unpacked installer is opened.
// Nothing but PowerShell from the system folder and that checked installer is ever started.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "common/remove_tree.h"
#include "services/folder_security.h"
#include "services/protected_file.h"
#include "services/protocol.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"

namespace wendrake::services::release {
namespace {

using detail::fail;
using services::detail::plainDirectory;
using services::detail::plainFile;

constexpr DWORD kPathBuffer = 32768;
constexpr DWORD kTerminateWaitMs = 5000;
constexpr int kRemoveAttempts = 20;
constexpr DWORD kRemoveRetryMs = 50;
constexpr size_t kMaxPackageManifest = 262144;
constexpr wchar_t kWorkPrefix[] = L"download-";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";  // Windows PowerShell reads a script without it as ANSI

std::wstring powerShellPath() {
  std::wstring folder(kPathBuffer, L'\0');
  UINT const length = GetSystemDirectoryW(folder.data(), kPathBuffer);
  if (length == 0 || length >= kPathBuffer) fail();
  folder.resize(length);
  return folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// What the package's own manifest, against which the extraction script checked the unpacked files,
// lists for the installer: its size and SHA-256.
struct Listed {
  uint64_t bytes = 0;
  std::string sha256;
};

bool sameAsciiName(std::string const& a, std::string_view b) {
  auto const fold = [](char c) { return c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

Listed listedInstaller(std::wstring const& package) {
  std::optional<std::vector<BYTE>> const bytes =
      services::detail::readSmallFile(package + L"\\package-manifest.json", kMaxPackageManifest);
  if (!bytes) fail();
  nlohmann::json const manifest = protocol::parse(std::string(bytes->begin(), bytes->end()), kMaxPackageManifest);
  nlohmann::json const& files = manifest.at("files");
  if (!files.is_object()) fail();
  std::optional<Listed> found;
  for (auto const& [name, entry] : files.items()) {
    if (!sameAsciiName(name, "wendrakesetup.exe")) continue;
    if (found || !entry.is_object() || !entry.at("sha256").is_string()) fail();
    int64_t const size = integer(entry.at("bytes"));
    if (size < 0) fail();
    found = Listed{static_cast<uint64_t>(size), entry.at("sha256").get<std::string>()};
  }
  if (!found) fail();
  return *found;
}

}  // namespace

namespace detail {

std::wstring quoted(std::wstring const& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;  // seen and not yet written
  for (wchar_t const c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  // Doubled, so that the closing quote is not escaped.
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

namespace {

// Whether nothing in `folder` is held open in a way that stops its removal: every entry, the folder
// itself included, opens for deletion without sharing, and every file also for writing (a running
// program's image refuses that). A folder that cannot be listed whole counts as held.
bool unheld(std::wstring const& folder) noexcept {
  std::vector<common::TreeEntry> entries;
  try {
    entries = common::walk_tree(folder);
  } catch (...) {
    return false;
  }
  entries.push_back({folder, FILE_ATTRIBUTE_DIRECTORY});
  for (common::TreeEntry const& entry : entries) {
    bool const plainFile = !(entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    DWORD const access = DELETE | (plainFile && !(entry.attributes & FILE_ATTRIBUTE_READONLY) ? GENERIC_WRITE : 0);
    common::FileHandle probe(CreateFileW(entry.path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) return false;
  }
  return true;
}

}  // namespace

void sweepDownloads(std::wstring const& directory, bool keepHandedOver) noexcept {
  try {
    std::vector<common::TreeEntry> folders;
    WIN32_FIND_DATAW found{};
    common::FindHandle search(FindFirstFileExW((directory + L"\\" + kWorkPrefix + L"*").c_str(), FindExInfoBasic,
                                               &found, FindExSearchNameMatch, nullptr, 0));
    if (!search) return;  // none, or the folder cannot be listed: the next sweep tries again
    do {
      // The pattern also matches short names; only the long one counts.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          std::wstring_view(found.cFileName).starts_with(kWorkPrefix)) {
        folders.push_back({directory + L"\\" + found.cFileName, found.dwFileAttributes});
      }
    } while (FindNextFileW(search.get(), &found));
    search.reset();
    for (common::TreeEntry const& folder : folders) {
      // The removal never follows a link (a link in place of a folder goes itself); what it cannot
      // remove waits for the next sweep.
      bool const link = folder.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
      if (!link && keepHandedOver && plainFile(folder.path + L"\\" + kHandedOver)) continue;
      if (link || unheld(folder.path)) common::remove_tree(folder.path);
    }
  } catch (...) {
    // Out of memory: the next sweep tries again.
  }
}

}  // namespace detail

namespace {

// Verify: the confirmed release is still the current signed one, and newer than the running build.
void requireConfirmed(Release const& current, Release const& confirmed, int64_t build, std::string const& version) {
  if (!equalRelease(current, confirmed) || current.build <= build || !newerVersion(current.version, version)) fail();
}

// Check: the unpacked tree's shape; then the installer that the package's manifest lists, held so that
// nobody can change or replace it from this check until it has been opened.
detail::File checkUnpacked(std::wstring const& package) {
  std::wstring const installer = package + L"\\WendrakeSetup.exe";
  if (!plainDirectory(package) || !plainDirectory(package + L"\\Payload") || !plainFile(installer) ||
      !plainFile(package + L"\\Payload\\Wendrake.exe") || !plainFile(package + L"\\Payload\\WendrakeIme.dll")) {
    fail();
  }
  Listed const listed = listedInstaller(package);
  return detail::openChecked(installer, listed.bytes, listed.sha256);
}

// Hand over: the checked installer is opened on a thread of its own, which holds it until the opening
// has returned. The opening raises the installer's elevation prompt, and ShellExecuteExW returns only
// once the prompt is answered, while the companion may quit meanwhile. So the worker waits only while
// the manager stays; once `stopping` is set it leaves the hand-over, which goes on by itself while the
// process lives (and starts the installer if the user accepts). That thread owns copies of all it uses
// and shares with the worker only the promise's state, so nothing it touches on its return belongs to
// the manager.
// Returns 0 or the Win32 error of the hand-over; nothing when it was left.
std::optional<uint32_t> handOver(Seams const& seams, std::atomic<bool> const& stopping, std::wstring const& package,
                                 detail::File installer) {
  std::promise<uint32_t> opened;
  std::future<uint32_t> result = opened.get_future();
  std::thread([open = seams.openInstaller, package, held = std::move(installer), opened = std::move(opened)]() mutable {
    // ShellExecuteEx may hand its work to COM objects of the shell, some of them apartment-threaded.
    bool const com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    uint32_t error = ERROR_GEN_FAILURE;
    try {
      error = open(package + L"\\WendrakeSetup.exe", package);
    } catch (...) {
      // A failed hand-over, like any other.
    }
    held.reset();
    if (com) CoUninitialize();
    opened.set_value(error);
  }).detach();
  while (result.wait_for(std::chrono::milliseconds(seams.extractionStepMs)) != std::future_status::ready) {
    if (stopping) return std::nullopt;
  }
  return result.get();
}

}  // namespace

namespace detail {

// The unpacked installer is opened with no arguments; it asks for elevation itself.
uint32_t openInstaller(std::wstring const& installer, std::wstring const& folder) noexcept {
  SHELLEXECUTEINFOW open{};
  open.cbSize = sizeof open;
  open.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  open.lpVerb = L"open";
  open.lpFile = installer.c_str();
  open.lpDirectory = folder.c_str();
  open.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&open)) {
    DWORD const error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  }
  common::KernelHandle opened(open.hProcess);  // may be null; the job does not wait for the installer
  return ERROR_SUCCESS;
}

}  // namespace detail

detail::File Manager::Impl::downloadPackage(Release const& current, std::wstring const& work,
                                            detail::Sodium const& sodium, std::string const& envelope) {
  std::wstring const archive = work + L"\\update.zip";
  detail::get(current.url, static_cast<uint64_t>(current.size), cancelling, archive, current.sha256,
              seams.packageDeadlineMs);
  // From this check until the script has ended, the package that PowerShell reads is the one checked.
  detail::File held = detail::openChecked(archive, static_cast<uint64_t>(current.size), current.sha256);
  if (stopping || cancelling) fail();
  // The manifest may have expired during a long download.
  parseRelease(sodium.payload(envelope, kManifestMaximum), seams.unixNow(), current.build, current.issued);
  return held;
}

void Manager::Impl::extractPackage(std::wstring const& work, std::string const& releaseVersion) {
  std::wstring const script = work + L"\\extract.ps1";
  detail::writeFile(script, kByteOrderMark + std::string(detail::extractionScript));

  std::wstring const powerShell = powerShellPath();
  // Bypass applies to this process only; without it the default policy of Windows client editions
  // (Restricted) refuses every script given with -File. A policy set by Group Policy still wins.
  std::wstring commandLine = detail::quoted(powerShell) + L" -NoProfile -NonInteractive -ExecutionPolicy Bypass" +
                             L" -File " + detail::quoted(script) + L" -Archive " + detail::quoted(work + L"\\update.zip") +
                             L" -Destination " + detail::quoted(work + L"\\package") + L" -ExpectedVersion " +
                             detail::quoted(detail::wide(releaseVersion));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(powerShell.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      work.c_str(), &startup, &started)) {
    fail();
  }
  common::KernelHandle process(started.hProcess);
  common::KernelHandle thread(started.hThread);

  ULONGLONG const waitStart = GetTickCount64();
  for (;;) {
    DWORD const waited = WaitForSingleObject(process.get(), seams.extractionStepMs);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT || cancelling || GetTickCount64() - waitStart > seams.extractionLimitMs) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), kTerminateWaitMs);
      fail();
    }
  }
  DWORD exitCode = 1;
  if (!GetExitCodeProcess(process.get(), &exitCode) || exitCode != 0 || cancelling) fail();
}

void Manager::Impl::install(Release const& confirmed) {
  Event event;
  event.kind = Event::Install;
  event.status = Event::Failed;
  event.userInitiated = true;
  cancelling = false;

  // Each confirmed update leaves its work folder to the installer it opened; the earlier ones go now.
  detail::sweepDownloads(directory, false);
  std::wstring work;
  bool created = false;
  bool declined = false;
  try {
    detail::Sodium sodium;
    std::string envelope;
    Release const current = fetchRelease(sodium, envelope);
    requireConfirmed(current, confirmed, build, version);

    work = directory + L"\\" + kWorkPrefix + detail::wide(detail::randomSuffix());
    // Only a folder made here is ever removed again: an existing one is refused and left alone.
    if (!services::detail::makeFolder(work, detail::workFolderSddl())) fail();
    created = true;
    if (!plainDirectory(work)) fail();

    detail::File archiveHeld = downloadPackage(current, work, sodium, envelope);
    extractPackage(work, current.version);
    archiveHeld.reset();

    std::wstring const package = work + L"\\package";
    detail::File installerHeld = checkUnpacked(package);
    if (stopping || cancelling) fail();
    detail::writeFile(work + L"\\" + detail::kHandedOver, "");
    if (seams.beforeHandOver) seams.beforeHandOver(package + L"\\WendrakeSetup.exe");
    std::optional<uint32_t> const handed = handOver(seams, stopping, package, std::move(installerHeld));
    // Left while the elevation prompt waits: the owner is going, and the installer may yet start from
    // the work folder, which therefore stays; there is nothing to report.
    if (!handed) return;
    declined = *handed == ERROR_CANCELLED;
    if (*handed != ERROR_SUCCESS) fail();

    event.status = Event::Launched;
    event.message = message::kInstallerOpened;
  } catch (...) {
    // A declined elevation prompt is the user's choice too, with a message of its own.
    bool const cancelled = declined || cancelling || stopping;
    event.status = cancelled ? Event::Cancelled : Event::Failed;
    event.message = declined ? message::kInstallDeclined : cancelled ? message::kInstallCancelled : message::kInstallFailed;
    // The removal never follows a link out of the folder, and its errors are ignored. PowerShell runs
    // in the work folder, and a child that has just ended can hold it a little longer (under Wine for
    // 5 to 20 ms after its process handle was signalled; a virus scanner does so with fresh files on
    // Windows), so the removal is tried again for up to a second.
    for (int attempt = 1; created && !common::remove_tree(work) && attempt < kRemoveAttempts; ++attempt) {
      Sleep(kRemoveRetryMs);
    }
  }
  emit(std::move(event));
}

}  // namespace wendrake::services::release
