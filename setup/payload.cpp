#include "setup/payload.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/handles.h"
#include "common/links.h"
#include "common/remove_tree.h"
#include "common/sha256.h"
#include "common/text.h"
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

// Copies the rest of `source` to `destination` (created or replaced); `hash`, when given, is fed every
// byte written and its size counted in `size`.
void copy_from_handle(HANDLE source, std::wstring const& destination, bool read_only, common::Sha256* hash = nullptr,
                      uint64_t* size = nullptr) {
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
      if (hash && !hash->add(buffer.data(), read)) fail("incomplete_payload");
      if (size) *size += read;
    }
    // On the disk before the library is registered and the upgrade commits: a power cut after "done"
    // must not leave a registered library that is only partly written.
    if (!FlushFileBuffers(out.get())) throw fs::filesystem_error("payload copy", destination, failed);
  }
  // As the package has it: a read-only file stays read-only.
  if (read_only) SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
}

}  // namespace

std::string_view own_payload_list() noexcept {
  HRSRC const found = FindResourceW(nullptr, kPayloadListResource, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!found) return {};
  HGLOBAL const loaded = LoadResource(nullptr, found);
  DWORD const size = SizeofResource(nullptr, found);
  void const* const bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return {};
  return std::string_view(static_cast<char const*>(bytes), size);
}

void copy_payload(fs::path const& payload, fs::path const& target, std::string_view list) {
  std::optional<std::vector<PayloadFile>> const listed = parse_payload_list(list);
  if (!listed) fail("incomplete_payload");
  std::map<std::string, PayloadFile const*> expected;
  for (PayloadFile const& file : *listed) expected.emplace(file.name, &file);
  if (!is_plain_directory(payload)) fail("incomplete_payload");
  for (wchar_t const* name : kRequiredPayload) {
    if (!is_plain_file(payload / name)) fail("incomplete_payload");
  }
  std::vector<common::FileHandle> folders;
  folders.push_back(open_payload_entry(payload.native(), true));
  size_t const prefix = payload.native().size() + 1;
  for (common::TreeEntry const& entry : common::walk_tree(payload.native())) {
    if (entry.link) fail("payload_symlink");
    std::wstring const relative = entry.path.substr(prefix);
    fs::path const destination = target / relative;
    bool const directory = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
    common::FileHandle source = open_payload_entry(entry.path, directory);
    if (directory) {
      fs::create_directories(destination);
      folders.push_back(std::move(source));
      continue;
    }
    std::wstring name = relative;
    std::replace(name.begin(), name.end(), L'\\', L'/');
    std::optional<std::string> const utf8 = common::wide_to_utf8(name);
    auto const listed_file = utf8 ? expected.find(*utf8) : expected.end();
    if (listed_file == expected.end()) fail("incomplete_payload");
    common::Sha256 hash;
    if (!hash.ready()) fail("incomplete_payload");
    uint64_t size = 0;
    copy_from_handle(source.get(), destination.native(), entry.attributes & FILE_ATTRIBUTE_READONLY, &hash, &size);
    if (size != listed_file->second->size || hash.hex() != listed_file->second->sha256) fail("incomplete_payload");
    expected.erase(listed_file);
  }
  if (!expected.empty()) fail("incomplete_payload");
}

namespace {

bool same_file(HANDLE a, HANDLE b) noexcept {
  // The volume serial number and the file ID name one file on the machine, whichever path reached it
  // (GetFileInformationByHandle, FILE_ID_INFO). The 128-bit ID where the file system gives one (ReFS
  // IDs do not fit 64 bits), else the 64-bit index.
  FILE_ID_INFO first{};
  FILE_ID_INFO second{};
  if (GetFileInformationByHandleEx(a, FileIdInfo, &first, sizeof first) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &second, sizeof second)) {
    return first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(first.FileId.Identifier, second.FileId.Identifier, sizeof first.FileId.Identifier) == 0;
  }
  BY_HANDLE_FILE_INFORMATION left{};
  BY_HANDLE_FILE_INFORMATION right{};
  return GetFileInformationByHandle(a, &left) && GetFileInformationByHandle(b, &right) &&
         left.dwVolumeSerialNumber == right.dwVolumeSerialNumber && left.nFileIndexHigh == right.nFileIndexHigh &&
         left.nFileIndexLow == right.nFileIndexLow;
}

std::wstring path_of_device_name(std::wstring_view name) {
  // Wine names the mapping in the DOS-device namespace, which "\\?\" reaches.
  if (name.starts_with(L"\\??\\")) return L"\\\\?\\" + std::wstring(name.substr(4));
  // A volume with a drive letter, translated as the documented sample of GetMappedFileName does: the
  // first string of QueryDosDeviceW is the letter's current target.
  std::vector<wchar_t> drives(512, L'\0');
  DWORD const length = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  if (length > 0 && length < drives.size()) {
    for (wchar_t const* drive = drives.data(); *drive; drive += std::wcslen(drive) + 1) {
      wchar_t const letter[3] = {drive[0], L':', L'\0'};
      std::vector<wchar_t> target(32768, L'\0');
      if (!QueryDosDeviceW(letter, target.data(), static_cast<DWORD>(target.size()))) continue;
      std::wstring_view const device(target.data());
      if (!device.empty() && name.size() > device.size() && name[device.size()] == L'\\' &&
          CompareStringOrdinal(name.data(), static_cast<int>(device.size()), device.data(),
                               static_cast<int>(device.size()), TRUE) == CSTR_EQUAL) {
        return L"\\\\?\\" + std::wstring(letter) + std::wstring(name.substr(device.size()));
      }
    }
  }
  // Any other device (a network redirector, a volume mounted only in a folder) through the root of
  // the object namespace.
  return L"\\\\?\\GLOBALROOT" + std::wstring(name);
}

}  // namespace

bool is_running_image(HANDLE file) {
  std::vector<wchar_t> mapped(32768);
  DWORD const length = K32GetMappedFileNameW(GetCurrentProcess(), GetModuleHandleW(nullptr), mapped.data(),
                                             static_cast<DWORD>(mapped.size()));
  if (length == 0 || length >= mapped.size()) return false;
  // The mapping is named in device form by the name the image was opened by, which may hold short
  // names and differ in any other way from the name of `file`; on Windows it follows a rename. Opened
  // again, it must reach the very file that `file` holds.
  std::wstring const path = path_of_device_name(std::wstring_view(mapped.data(), length));
  common::FileHandle const image(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
  return image && same_file(image.get(), file);
}

common::FileHandle open_running_image() {
  fs::path const installer = executable_path();
  common::FileHandle image(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  // Held from here on, the file keeps its name; the mapping's name is read only now.
  if (!image || !is_running_image(image.get())) fail("executable_path");
  return image;
}

void copy_installer(HANDLE image, fs::path const& target) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(image, start, nullptr, FILE_BEGIN)) {
    throw fs::filesystem_error("installer copy", target, std::error_code(GetLastError(), std::system_category()));
  }
  copy_from_handle(image, (target / kSetupExe).native(), false);
}

}  // namespace wendrake::setup::detail
