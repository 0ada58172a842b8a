// The install job: the confirmed release is checked against a freshly verified manifest, its package
// is downloaded into a new work folder, Windows PowerShell unpacks and checks it with the compiled-in
// extraction script, the unpacked files are checked once more, and the unpacked installer is opened.
// Nothing but PowerShell from the system folder and that checked installer is ever started.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/handles.h"
#include "common/remove_tree.h"
#include "services/folder_security.h"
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
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";  // Windows PowerShell reads a script without it as ANSI

std::wstring powerShellPath() {
  std::wstring folder(kPathBuffer, L'\0');
  UINT const length = GetSystemDirectoryW(folder.data(), kPathBuffer);
  if (length == 0 || length >= kPathBuffer) fail();
  folder.resize(length);
  return folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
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

}  // namespace detail

void Manager::Impl::install(Release const& confirmed) {
  Event event;
  event.kind = Event::Install;
  event.status = Event::Failed;
  event.userInitiated = true;
  cancelling = false;

  std::wstring work;
  bool created = false;
  try {
    detail::Sodium sodium;
    std::string envelope;
    Release const current = fetchRelease(sodium, envelope);
    if (!equalRelease(current, confirmed) || current.build <= build || !newerVersion(current.version, version)) {
      fail();
    }

    work = directory + L"\\download-" + detail::wide(detail::randomSuffix());
    // Only a folder made here is ever removed again: an existing one is refused and left alone.
    if (!CreateDirectoryW(work.c_str(), nullptr)) fail();
    created = true;
    if (!plainDirectory(work)) fail();

    std::wstring const archive = work + L"\\update.zip";
    detail::get(current.url, static_cast<uint64_t>(current.size), cancelling, archive, current.sha256,
                seams.packageDeadlineMs);
    if (stopping || cancelling) fail();
    // The manifest may have expired during a long download.
    parseRelease(sodium.payload(envelope, kManifestMaximum), seams.unixNow(), current.build, current.issued);

    std::wstring const script = work + L"\\extract.ps1";
    detail::writeFile(script, kByteOrderMark + std::string(detail::extractionScript));

    std::wstring const powerShell = powerShellPath();
    std::wstring const package = work + L"\\package";
    // Bypass applies to this process only; without it the default policy of Windows client editions
    // (Restricted) refuses every script given with -File. A policy set by Group Policy still wins.
    std::wstring commandLine = detail::quoted(powerShell) + L" -NoProfile -NonInteractive -ExecutionPolicy Bypass" +
                               L" -File " + detail::quoted(script) + L" -Archive " + detail::quoted(archive) +
                               L" -Destination " + detail::quoted(package) + L" -ExpectedVersion " +
                               detail::quoted(detail::wide(current.version));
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

    std::wstring const installer = package + L"\\WendrakeSetup.exe";
    if (!plainDirectory(package) || !plainDirectory(package + L"\\Payload") || !plainFile(installer) ||
        !plainFile(package + L"\\Payload\\Wendrake.exe") || !plainFile(package + L"\\Payload\\WendrakeIme.dll")) {
      fail();
    }
    thread.reset();
    process.reset();
    if (stopping || cancelling) fail();

    SHELLEXECUTEINFOW open{};
    open.cbSize = sizeof open;
    open.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    open.lpVerb = L"open";
    open.lpFile = installer.c_str();
    open.lpDirectory = package.c_str();
    open.nShow = SW_SHOWNORMAL;
    // Also fails when the user declines the installer's elevation prompt.
    if (!ShellExecuteExW(&open)) fail();
    common::KernelHandle opened(open.hProcess);  // may be null; the job does not wait for the installer

    event.status = Event::Launched;
    event.message = message::kInstallerOpened;
  } catch (...) {
    event.status = (cancelling || stopping) ? Event::Cancelled : Event::Failed;
    event.message = event.status == Event::Cancelled ? message::kInstallCancelled : message::kInstallFailed;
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
