#include "setup/snapshots.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/com_ptr.h"
#include "common/handles.h"
#include "common/links.h"
#include "setup/files.h"
#include "setup/layout.h"
#include "setup/registry.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'W', 'D', 'R', 'W', 'S', 'N', 'P', '1'};
constexpr size_t kHeaderBytes = 20;
constexpr DWORD kLinkPathBuffer = 32768;

// One value of an open key, with the capture's own failure code.
Snapshot capture_value(HKEY key, wchar_t const* name, char const* code) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS || size > kMaxSnapshotBytes) throw std::runtime_error(code);
  Snapshot snapshot;
  snapshot.exists = true;
  snapshot.type = type;
  snapshot.data.resize(size);
  DWORD second = size;
  // A zero-length value still needs a buffer pointer for the second read.
  BYTE empty = 0;
  status = RegQueryValueExW(key, name, nullptr, &type, size ? snapshot.data.data() : &empty, &second);
  if (status != ERROR_SUCCESS || second != size || type != snapshot.type) throw std::runtime_error(code);
  return snapshot;
}

// Opens HKLM\`subkey` (64-bit view) for reading: empty when it does not exist.
common::RegKey open_for_query(wchar_t const* subkey, char const* code) {
  common::RegKey key;
  LSTATUS const status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) throw std::runtime_error(code);
  return key;
}

bool set_value(HKEY key, wchar_t const* name, Snapshot const& snapshot) {
  if (snapshot.exists) {
    return RegSetValueExW(key, name, 0, snapshot.type, snapshot.data.data(),
                          static_cast<DWORD>(snapshot.data.size())) == ERROR_SUCCESS;
  }
  LSTATUS const status = RegDeleteValueW(key, name);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint32_t get_u32(char const* bytes) {
  auto const b = [bytes](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

Snapshot parse_snapshot(fs::path const& path) {
  if (!is_plain_file(path)) throw std::runtime_error("snapshot_read");
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) || attributes.nFileSizeHigh != 0 ||
      attributes.nFileSizeLow > kHeaderBytes + kMaxSnapshotBytes) {
    throw std::runtime_error("snapshot_read");
  }
  std::ifstream in(path, std::ios::binary);
  char header[kHeaderBytes];
  if (!in.read(header, kHeaderBytes) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    throw std::runtime_error("snapshot_read");
  }
  uint32_t const exists = get_u32(header + 8);
  uint32_t const type = get_u32(header + 12);
  uint32_t const length = get_u32(header + 16);
  if (exists > 1 || length > kMaxSnapshotBytes || (exists == 0 && length != 0)) throw std::runtime_error("snapshot_read");
  Snapshot snapshot;
  snapshot.exists = exists == 1;
  snapshot.type = type;
  snapshot.data.resize(length);
  if (length && !in.read(reinterpret_cast<char*>(snapshot.data.data()), length)) throw std::runtime_error("snapshot_read");
  if (in.peek() != std::ifstream::traits_type::eof()) throw std::runtime_error("snapshot_read");
  return snapshot;
}

// Writes `data` to a new temporary beside the shortcut and moves it over the shortcut; the temporary
// never stays behind.
bool write_back(fs::path const& shortcut, std::vector<uint8_t> const& data) {
  fs::path const temporary = shortcut.native() + L".rollback-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  bool written = false;
  {
    common::FileHandle file(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD count = 0;
    written = WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &count, nullptr) &&
              count == data.size() && FlushFileBuffers(file.get());
    if (written) written = CloseHandle(file.release());
  }
  if (written &&
      MoveFileExW(temporary.c_str(), shortcut.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace

Snapshot startup_snapshot() {
  common::RegKey const key = open_for_query(kRunKey, "startup_snapshot");
  if (!key) return {};
  return capture_value(key.get(), kAutostartValue, "startup_snapshot");
}

BrandSnapshots brand_snapshots() {
  common::RegKey const key = open_for_query(kUninstallKey, "brand_snapshot");
  BrandSnapshots brand;
  if (!key) return brand;
  for (size_t i = 0; i < brand.size(); ++i) brand[i] = capture_value(key.get(), kBrandValues[i], "brand_snapshot");
  return brand;
}

Snapshot shortcut_snapshot(bool legacy) {
  fs::path const path = shortcut_path(legacy);
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    DWORD const error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    throw std::runtime_error("shortcut_snapshot");
  }
  DWORD entry = 0;
  DWORD tag = 0;
  if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !common::entry_attributes(path.native(), entry, tag) ||
      common::is_link(entry, tag) || attributes.nFileSizeHigh != 0 || attributes.nFileSizeLow > kMaxSnapshotBytes) {
    throw std::runtime_error("shortcut_snapshot");
  }
  Snapshot snapshot;
  snapshot.exists = true;
  snapshot.data.resize(attributes.nFileSizeLow);
  std::ifstream in(path, std::ios::binary);
  if (!in || (!snapshot.data.empty() &&
              !in.read(reinterpret_cast<char*>(snapshot.data.data()), static_cast<std::streamsize>(snapshot.data.size())))) {
    throw std::runtime_error("shortcut_snapshot");
  }
  return snapshot;
}

bool owned_shortcut(fs::path const& shortcut, fs::path const& folder) {
  if (folder.empty()) return false;
  if (!owned_version_directory(folder, install_root(), folder.filename().native())) return false;
  fs::path const companion = folder / kCompanionExe;
  if (!is_plain_file(companion) || !is_plain_file(shortcut)) return false;
  common::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()))) {
    return false;
  }
  {
    common::ComPtr<IPersistFile> file = link.try_query<IPersistFile>();
    if (!file || FAILED(file->Load(shortcut.c_str(), STGM_READ))) return false;
  }
  std::vector<wchar_t> target(kLinkPathBuffer, L'\0');
  if (FAILED(link->GetPath(target.data(), static_cast<int>(kLinkPathBuffer), nullptr, SLGP_RAWPATH)) ||
      target.back() != L'\0' || target.front() == L'\0') {
    return false;
  }
  // Windows keeps a 64-bit program's target below Program Files relative to the environment
  // ("%ProgramFiles%\..."), and the raw path gives it back so: the installer's own shortcut is then
  // recognised by that text expanded in the installer's environment. A variable that is not set stays
  // as it was and matches nothing.
  std::vector<wchar_t> expanded(kLinkPathBuffer, L'\0');
  DWORD const length = ExpandEnvironmentStringsW(target.data(), expanded.data(), kLinkPathBuffer);
  if (length == 0 || length > kLinkPathBuffer) return false;
  return same_path(fs::path(expanded.data()), companion);
}

bool remove_owned_shortcut(bool legacy, fs::path const& folder) {
  if (!shortcut_snapshot(legacy).exists) return true;
  fs::path const path = shortcut_path(legacy);
  if (!owned_shortcut(path, folder)) return true;
  std::error_code error;
  fs::remove(path, error);
  return !error;
}

bool same_snapshot(Snapshot const& a, Snapshot const& b) noexcept {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.type == b.type && a.data == b.data;
}

void write_snapshot(fs::path const& path, Snapshot const& snapshot) {
  std::string bytes(kMagic, sizeof kMagic);
  put_u32(bytes, snapshot.exists ? 1 : 0);
  put_u32(bytes, snapshot.type);
  put_u32(bytes, static_cast<uint32_t>(snapshot.data.size()));
  bytes.append(reinterpret_cast<char const*>(snapshot.data.data()), snapshot.data.size());
  if (!write_durably(path, bytes)) throw std::runtime_error("snapshot_write");
}

Snapshot read_snapshot(fs::path const& path) {
  try {
    return parse_snapshot(path);
  } catch (std::exception const&) {
    throw std::runtime_error("snapshot_read");
  }
}

ShortcutSnapshots read_shortcuts(fs::path const& dir) {
  return {read_snapshot(dir / kSnapshotFiles[1]), read_snapshot(dir / kSnapshotFiles[2])};
}

BrandSnapshots read_brand(fs::path const& dir) {
  return {read_snapshot(dir / kSnapshotFiles[3]), read_snapshot(dir / kSnapshotFiles[4]),
          read_snapshot(dir / kSnapshotFiles[5])};
}

bool restore_startup(Snapshot const& snapshot) noexcept {
  // A value that is already as it was needs no write access: a Run key that refuses writes must not
  // turn a rollback with nothing to undo into a failed one.
  try {
    if (same_snapshot(startup_snapshot(), snapshot)) return true;
  } catch (...) {
  }
  common::RegKey key;
  LSTATUS status;
  if (snapshot.exists) {
    status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
  } else {
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
    if (status == ERROR_FILE_NOT_FOUND) return true;
  }
  if (status != ERROR_SUCCESS) return false;
  return set_value(key.get(), kAutostartValue, snapshot);
}

bool restore_brand(BrandSnapshots const& brand) noexcept {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool restored = true;
  for (size_t i = 0; i < brand.size(); ++i) restored = set_value(key.get(), kBrandValues[i], brand[i]) && restored;
  return restored;
}

bool restore_shortcut(Snapshot const& snapshot, fs::path const& dir, bool legacy) noexcept {
  try {
    fs::path const path = shortcut_path(legacy);
    Snapshot const present = shortcut_snapshot(legacy);
    if (same_snapshot(present, snapshot)) return true;
    // Somebody else's shortcut is never overwritten or deleted.
    if (present.exists && !owned_shortcut(path, dir)) return false;
    if (!snapshot.exists) return DeleteFileW(path.c_str()) != 0;
    return write_back(path, snapshot.data);
  } catch (...) {
    return false;
  }
}

bool restore_shortcuts(ShortcutSnapshots const& shortcuts, fs::path const& dir) noexcept {
  bool const current = restore_shortcut(shortcuts.current, dir, false);
  bool const legacy = restore_shortcut(shortcuts.legacy, dir, true);
  return current && legacy;
}

}  // namespace wendrake::setup::detail
