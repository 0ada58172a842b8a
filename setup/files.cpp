#include "setup/files.h"

#include <sddl.h>
#include <shlobj.h>

#include <stdexcept>
#include <vector>

#include "common/handles.h"
#include "common/links.h"
#include "common/program.h"
#include "common/remove_tree.h"
#include "common/token.h"
#include "setup/layout.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;
using common::KernelHandle;

namespace {

constexpr DWORD kPathBuffer = 32768;

fs::path known_folder(KNOWNFOLDERID const& id, char const* code) {
  common::CoTaskPointer<wchar_t*> folder;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, folder.put()))) throw std::runtime_error(code);
  return fs::path(folder.get());
}

// libstdc++ gives "\\server\share" no root name, so its normal form would fold the two leading
// separators into one and make a network path equal a path on the current drive.
std::wstring normal_text(fs::path const& path) {
  std::wstring const& text = path.native();
  std::wstring result;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    result = L"\\\\" + fs::path(text.substr(2)).lexically_normal().native();
  } else {
    result = path.lexically_normal().native();
  }
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  return result;
}

// The hidden folder beside the install root where files wait for the restart, made when missing; only
// administrators and the system may write it. Empty when there is no such folder.
fs::path removed_folder() {
  fs::path const folder = install_root().parent_path() / kRemovedFolder;
  common::LocalPointer<void*> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            descriptor.put(), nullptr)) {
    return {};
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  if (!is_plain_directory(folder)) return {};
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return folder;
}

}  // namespace

bool is_plain_file(fs::path const& path) noexcept {
  DWORD attributes = 0;
  DWORD tag = 0;
  return common::entry_attributes(path.native(), attributes, tag) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !common::is_link(attributes, tag);
}

bool is_plain_directory(fs::path const& path) noexcept {
  DWORD attributes = 0;
  DWORD tag = 0;
  return common::entry_attributes(path.native(), attributes, tag) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !common::is_link(attributes, tag);
}

bool write_durably(fs::path const& path, std::string_view bytes) noexcept {
  common::FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  if (!bytes.empty() &&
      (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
       written != bytes.size())) {
    return false;
  }
  return FlushFileBuffers(file.get()) && CloseHandle(file.release());
}

bool set_aside(fs::path const& file, std::wstring const& version) noexcept {
  try {
    if (!is_plain_file(file)) return false;  // a folder, a link or nothing: never moved aside
    fs::path const folder = removed_folder();
    if (folder.empty()) return false;
    std::wstring const stem =
        file.stem().native() + L"-" + version + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path const aside = folder / (stem + std::to_wstring(attempt) + file.extension().native());
      if (!MoveFileExW(file.c_str(), aside.c_str(), 0)) {
        if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
        break;
      }
      // The folder after the file: the restart deletes it once nothing waits in it any more.
      if (MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) &&
          MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return true;
      }
      MoveFileExW(aside.c_str(), file.c_str(), 0);
      break;
    }
    RemoveDirectoryW(folder.c_str());  // only when nothing else waits in it
    return false;
  } catch (...) {
    return false;
  }
}

bool remove_or_set_aside(fs::path const& path, std::wstring const& version) noexcept {
  return common::remove_entry(path.native()) || set_aside(path, version);
}

fs::path install_root() { return known_folder(FOLDERID_ProgramFiles, "program_files") / L"Wendrake" / L"Windows"; }

bool same_path(fs::path const& a, fs::path const& b) noexcept {
  try {
    std::wstring const left = normal_text(a);
    std::wstring const right = normal_text(b);
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
  } catch (...) {
    return false;
  }
}

fs::path executable_path() {
  std::wstring path = common::own_executable_path();
  if (path.empty()) throw std::runtime_error("executable_path");
  return fs::path(std::move(path));
}

bool run(fs::path const& executable, std::wstring const& arguments, DWORD timeout_ms) noexcept {
  try {
    std::wstring command = L"\"" + executable.native() + L"\" " + arguments;
    std::wstring const folder = executable.parent_path().native();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &started)) {
      return false;
    }
    KernelHandle process(started.hProcess);
    CloseHandle(started.hThread);
    DWORD exit_code = 1;
    if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &exit_code)) {
      return false;
    }
    return exit_code == 0;
  } catch (...) {
    return false;
  }
}

bool quit_companion(fs::path const& previous_folder, fs::path const& new_folder, bool stop_previous) noexcept {
  try {
    std::wstring const sid = common::current_user_sid();
    if (sid.empty()) return false;
    std::wstring const window_class = kCompanionWindowClassPrefix + sid;
    HWND const window = FindWindowW(window_class.c_str(), nullptr);
    if (window) {
      DWORD id = 0;
      GetWindowThreadProcessId(window, &id);
      if (id == 0) return false;
      fs::path image;
      {
        KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        if (!process) return false;
        std::vector<wchar_t> buffer(kPathBuffer, L'\0');
        DWORD length = kPathBuffer;
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return false;
        if (common::process_user_sid(process.get()) != sid) return false;
        image = std::wstring(buffer.data(), length);
      }
      bool const from_previous = !previous_folder.empty() && same_path(image, previous_folder / kCompanionExe);
      bool const from_new = !new_folder.empty() && same_path(image, new_folder / kCompanionExe);
      if (!from_previous && !from_new) return false;
      if (from_previous && !stop_previous) return true;
      if (!is_plain_file(image)) return false;
      return run(image, L"--quit", kRunTimeoutMs);
    }
    // No window: "--quit" confirms that none runs, or stops one whose window did not exist yet. An
    // empty previous folder (the rollback of a fresh install) names no program: "Wendrake.exe" alone
    // would be started from the current folder.
    auto const companion_in = [](fs::path const& folder) {
      return folder.empty() ? fs::path() : folder / kCompanionExe;
    };
    fs::path executable = companion_in(new_folder);
    if (!is_plain_file(executable)) executable = companion_in(previous_folder);
    if (!is_plain_file(executable)) return false;
    return run(executable, L"--quit", kRunTimeoutMs);
  } catch (...) {
    return false;
  }
}

fs::path shortcut_path(bool legacy) {
  return known_folder(FOLDERID_CommonPrograms, "common_programs") / (legacy ? kLegacyShortcutName : kShortcutName);
}

}  // namespace wendrake::setup::detail
