#include "setup/payload.h"

#include <windows.h>

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "common/handles.h"
#include "common/links.h"
#include "common/remove_tree.h"
#include "setup/entry.h"
#include "setup/files.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::array<wchar_t const*, 5> kRequiredPayload = {L"Wendrake.exe", L"WendrakeIme.dll", L"rime.dll",
                                                           L"libsodium.dll", L"Resources\\cedict.tsv"};

// Opens a payload entry without following a link in its last element and without delete sharing, so
// that it can be neither renamed nor replaced while the handle is open, and checks it through that
// handle: the copy reads what was checked, whatever happens to the path meanwhile.
common::FileHandle open_payload_entry(std::wstring const& path, bool directory) {
  DWORD const flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  common::FileHandle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | (directory ? FILE_SHARE_WRITE : 0),
                                        nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) throw fs::filesystem_error("payload", path, std::error_code(GetLastError(), std::system_category()));
  FILE_ATTRIBUTE_TAG_INFO information{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &information, sizeof information)) {
    throw fs::filesystem_error("payload", path, std::error_code(GetLastError(), std::system_category()));
  }
  // Wine shows a host link only in the path's directory entry, Windows through the handle as well.
  DWORD entry = 0;
  DWORD tag = 0;
  if (common::is_link(information.FileAttributes, information.ReparseTag) ||
      !common::entry_attributes(path, entry, tag) || common::is_link(entry, tag)) {
    fail("payload_symlink");
  }
  if (static_cast<bool>(information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != directory) {
    throw fs::filesystem_error("payload", path, std::make_error_code(std::errc::invalid_argument));
  }
  if (!directory && (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Another kind of reparse point (a cloud placeholder of a synced folder): its data is read through
    // a handle that its file system filter serves. The first handle, which denies deleting, keeps the
    // path on this file meanwhile.
    common::FileHandle data(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!data) throw fs::filesystem_error("payload", path, std::error_code(GetLastError(), std::system_category()));
    return data;
  }
  return handle;
}

// Copies the rest of `source` to `destination` (created or replaced).
void copy_from_handle(HANDLE source, std::wstring const& destination, bool read_only) {
  std::error_code const failed(static_cast<int>(ERROR_WRITE_FAULT), std::system_category());
  {
    common::FileHandle out(
        CreateFileW(destination.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) throw fs::filesystem_error("payload copy", destination, failed);
    std::vector<char> buffer(1 << 20);
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
        throw fs::filesystem_error("payload copy", destination, failed);
      }
      if (read == 0) break;
      DWORD written = 0;
      if (!WriteFile(out.get(), buffer.data(), read, &written, nullptr) || written != read) {
        throw fs::filesystem_error("payload copy", destination, failed);
      }
    }
    // On the disk before the library is registered and the upgrade commits: a power cut after "done"
    // must not leave a registered library that is only partly written.
    if (!FlushFileBuffers(out.get())) throw fs::filesystem_error("payload copy", destination, failed);
  }
  // As the package has it: a read-only file stays read-only.
  if (read_only) SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
}

}  // namespace

void copy_payload(fs::path const& payload, fs::path const& target) {
  if (!is_plain_directory(payload)) fail("incomplete_payload");
  for (wchar_t const* name : kRequiredPayload) {
    if (!is_plain_file(payload / name)) fail("incomplete_payload");
  }
  std::vector<common::FileHandle> folders;
  folders.push_back(open_payload_entry(payload.native(), true));
  size_t const prefix = payload.native().size() + 1;
  for (common::TreeEntry const& entry : common::walk_tree(payload.native())) {
    if (entry.link) fail("payload_symlink");
    fs::path const destination = target / entry.path.substr(prefix);
    bool const directory = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
    common::FileHandle source = open_payload_entry(entry.path, directory);
    if (directory) {
      fs::create_directories(destination);
      folders.push_back(std::move(source));
    } else {
      copy_from_handle(source.get(), destination.native(), entry.attributes & FILE_ATTRIBUTE_READONLY);
    }
  }
}

void copy_installer(fs::path const& target) {
  fs::path const installer = executable_path();
  common::FileHandle source(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) throw fs::filesystem_error("installer copy", installer, std::error_code(GetLastError(), std::system_category()));
  copy_from_handle(source.get(), (target / kSetupExe).native(), false);
}

}  // namespace wendrake::setup::detail
