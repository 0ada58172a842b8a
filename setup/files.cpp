#include "setup/files.h"

#include <sddl.h>
#include <shlobj.h>

#include <optional>
#include <stdexcept>
#include <string_view>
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
// Where MoveFileExW writes what it is to do at the next restart.
constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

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

// One operation of PendingFileRenameOperations, both names as written there: "\??\" and a Win32
// path, the new name empty for a deletion and led by "!" for a rename that replaces (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).
struct PendingRename {
  std::wstring source;
  std::wstring destination;
};

// The value's REG_MULTI_SZ data as the pairs it is made of: every name ended by a NUL, then the empty
// string that ends the list (read the same when a writer left it out). Nullopt unless it is pairs.
std::optional<std::vector<PendingRename>> parse_pending_renames(std::wstring_view data) {
  std::vector<std::wstring_view> names;
  while (!data.empty()) {
    size_t const end = data.find(L'\0');
    names.push_back(data.substr(0, end));
    if (end == std::wstring_view::npos) break;
    data.remove_prefix(end + 1);
  }
  if (names.size() % 2 == 1 && names.back().empty()) names.pop_back();
  if (names.size() % 2 == 1) return std::nullopt;
  std::vector<PendingRename> operations;
  for (size_t i = 0; i < names.size(); i += 2) operations.push_back({std::wstring(names[i]), std::wstring(names[i + 1])});
  return operations;
}

// The operations of the open Session Manager key, none when there is no such value; nullopt when the
// value cannot be read or is no list of pairs.
std::optional<std::vector<PendingRename>> read_pending_renames(HKEY key) {
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS const status = RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<PendingRename>();
  if (status != ERROR_SUCCESS || type != REG_MULTI_SZ || bytes % sizeof(wchar_t) != 0) return std::nullopt;
  std::vector<wchar_t> data(bytes / sizeof(wchar_t), L'\0');
  DWORD again_type = 0;
  DWORD again = bytes;
  if (bytes > 0 && (RegQueryValueExW(key, kPendingRenames, nullptr, &again_type, reinterpret_cast<BYTE*>(data.data()),
                                     &again) != ERROR_SUCCESS ||
                    again_type != REG_MULTI_SZ || again != bytes)) {
    return std::nullopt;
  }
  return parse_pending_renames(std::wstring_view(data.data(), data.size()));
}

// The Win32 path of a name of the list: without the "!" of a replacing rename and the "\??\" of
// the NT namespace ("\??\UNC\" is a network path).
fs::path pending_path(std::wstring_view name) {
  if (name.starts_with(L'!')) name.remove_prefix(1);
  if (name.starts_with(L"\\??\\UNC\\")) return fs::path(L"\\\\" + std::wstring(name.substr(8)));
  if (name.starts_with(L"\\??\\")) name.remove_prefix(4);
  return fs::path(std::wstring(name));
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

fs::path move_aside(fs::path const& file, std::wstring const& version) noexcept {
  try {
    if (!is_plain_file(file)) return {};  // a folder, a link or nothing: never moved aside
    fs::path const folder = removed_folder();
    if (folder.empty()) return {};
    std::wstring const stem =
        file.stem().native() + L"-" + version + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path const aside = folder / (stem + std::to_wstring(attempt) + file.extension().native());
      if (MoveFileExW(file.c_str(), aside.c_str(), 0)) return aside;
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    RemoveDirectoryW(folder.c_str());  // only when nothing else waits in it
    return {};
  } catch (...) {
    return {};
  }
}

bool set_aside(fs::path const& file, std::wstring const& version) noexcept {
  fs::path const aside = move_aside(file, version);
  if (aside.empty()) return false;
  // The folder after the file: the restart deletes it once nothing waits in it any more.
  if (MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) &&
      MoveFileExW(aside.parent_path().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return true;
  }
  MoveFileExW(aside.c_str(), file.c_str(), 0);
  RemoveDirectoryW(aside.parent_path().c_str());
  return false;
}

std::vector<fs::path> scheduled_deletions() noexcept {
  try {
    common::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
      return {};
    }
    std::optional<std::vector<PendingRename>> const pending = read_pending_renames(key.get());
    if (!pending) return {};
    std::vector<fs::path> deletions;
    for (PendingRename const& operation : *pending) {
      if (operation.destination.empty() && !operation.source.empty()) deletions.push_back(pending_path(operation.source));
    }
    return deletions;
  } catch (...) {
    return {};
  }
}

bool unschedule_within(fs::path const& folder) noexcept {
  try {
    common::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                      key.put()) != ERROR_SUCCESS) {
      return false;
    }
    std::optional<std::vector<PendingRename>> const pending = read_pending_renames(key.get());
    if (!pending) return false;
    auto const inside = [&](std::wstring const& name) {
      return !name.empty() && scheduled_within(folder, {pending_path(name)});
    };
    std::wstring kept;
    bool removed = false;
    for (PendingRename const& operation : *pending) {
      if (inside(operation.source) || inside(operation.destination)) {
        removed = true;
        continue;
      }
      kept += operation.source + L'\0' + operation.destination + L'\0';
    }
    if (!removed) return true;
    if (kept.empty()) return RegDeleteValueW(key.get(), kPendingRenames) == ERROR_SUCCESS;
    kept += L'\0';  // the empty string that ends the list
    return RegSetValueExW(key.get(), kPendingRenames, 0, REG_MULTI_SZ, reinterpret_cast<BYTE const*>(kept.data()),
                          static_cast<DWORD>(kept.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
  } catch (...) {
    return false;
  }
}

bool scheduled_within(fs::path const& path, std::vector<fs::path> const& scheduled) noexcept {
  for (fs::path const& deletion : scheduled) {
    for (fs::path inner = deletion; !inner.empty(); inner = inner.parent_path()) {
      if (same_path(inner, path)) return true;
      if (inner == inner.root_path()) break;
    }
  }
  return false;
}

void settle_removed() noexcept {
  try {
    fs::path const folder = install_root().parent_path() / kRemovedFolder;
    if (!is_plain_directory(folder)) return;
    std::vector<fs::path> const scheduled = scheduled_deletions();
    bool newly_scheduled = false;
    for (common::TreeEntry const& entry : common::walk_tree(folder.native())) {
      // Only files are ever moved here; anything else is left as it is.
      if (entry.link || (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      fs::path const path(entry.path);
      if (scheduled_within(path, scheduled) || (!in_use(path) && common::remove_entry(entry.path))) continue;
      newly_scheduled = MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) || newly_scheduled;
    }
    if (newly_scheduled) MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    RemoveDirectoryW(folder.c_str());  // only when nothing waits in it any more
  } catch (...) {
  }
}

bool in_use(fs::path const& path) noexcept {
  if (!is_plain_file(path)) return false;
  common::FileHandle const file(
      CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !file && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool folder_in_use(fs::path const& path) noexcept {
  // Opening for deletion meets a sharing violation while any handle lacks delete sharing.
  common::FileHandle const folder(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !folder && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool remove_or_set_aside(fs::path const& path, std::wstring const& version) noexcept {
  if (in_use(path)) return set_aside(path, version);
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
