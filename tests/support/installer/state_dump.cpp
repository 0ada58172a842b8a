#include "tests/support/installer/state_dump.h"

#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/handles.h"
#include "common/hex.h"
#include "common/remove_tree.h"
#include "common/text.h"
#include "ime/ids.h"
#include "setup/files.h"
#include "setup/registry.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;
namespace fs = std::filesystem;

std::wstring const kClassKey = std::wstring(L"Software\\Classes\\CLSID\\") + ime::kTextServiceText;
std::wstring const kTipKey = std::wstring(L"Software\\Microsoft\\CTF\\TIP\\") + ime::kTextServiceText;
constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";

std::string utf8(std::wstring const& text) {
  std::optional<std::string> bytes = common::wide_to_utf8(text);
  if (!bytes) throw std::runtime_error("dump: a name is not valid UTF-16");
  return *bytes;
}

std::string hex(BYTE const* data, size_t size) {
  std::string text;
  common::append_lower_hex(text, data, size);
  return text;
}

void dump_value(HKEY key, std::wstring const& path, std::wstring const& name, std::vector<std::string>& lines) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
  std::vector<BYTE> data(size + 2);
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
    throw std::runtime_error("dump: a value changed while read");
  }
  lines.push_back("value|HKLM\\" + utf8(path) + "|" + utf8(name) + "|" + std::to_string(type) + "|" +
                  hex(data.data(), size));
}

void dump_key(std::wstring const& path, std::vector<std::string>& lines) {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return;
  }
  lines.push_back("key|HKLM\\" + utf8(path));
  DWORD subkeys = 0;
  DWORD longest_subkey = 0;
  DWORD values = 0;
  DWORD longest_value = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, &longest_subkey, nullptr, &values,
                       &longest_value, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("dump: key not queried");
  }
  for (DWORD i = 0; i < values; ++i) {
    std::vector<wchar_t> name(longest_value + 1);
    DWORD length = longest_value + 1;
    if (RegEnumValueW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    dump_value(key.get(), path, std::wstring(name.data(), length), lines);
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    std::vector<wchar_t> name(longest_subkey + 1);
    DWORD length = longest_subkey + 1;
    if (RegEnumKeyExW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    dump_key(path + L"\\" + std::wstring(name.data(), length), lines);
  }
}

void dump_one_value(std::wstring const& path, std::wstring const& name, std::vector<std::string>& lines) {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) ==
      ERROR_SUCCESS) {
    dump_value(key.get(), path, name, lines);
  }
}

// Lower-case hex SHA-256 of the file, or "unreadable" when it cannot be opened for reading.
std::string file_hash(std::wstring const& path) {
  common::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return "unreadable";
  static BCRYPT_ALG_HANDLE const algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw std::runtime_error("dump: no SHA-256");
    }
    return opened;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("dump: no SHA-256");
  }
  std::vector<BYTE> buffer(1 << 16);
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) && read > 0) {
    BCryptHashData(hash, buffer.data(), read, 0);
  }
  BYTE digest[32];
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  return ok ? hex(digest, sizeof digest) : "unreadable";
}

void dump_entry(std::wstring const& path, DWORD attributes, std::vector<std::string>& lines) {
  bool const reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  std::string const kind = reparse ? "|reparse" : "|plain";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    lines.push_back("dir|" + utf8(path) + kind);
    return;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  uint64_t size = 0;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  lines.push_back("file|" + utf8(path) + kind + "|" + std::to_string(size) + "|" + (reparse ? "-" : file_hash(path)));
}

// The folder itself and, unless it is a reparse point, everything below it.
void dump_tree(std::wstring const& root, std::vector<std::string>& lines) {
  DWORD const attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  dump_entry(root, attributes, lines);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  for (common::TreeEntry const& entry : common::walk_tree(root)) dump_entry(entry.path, entry.attributes, lines);
}

std::wstring known_folder(KNOWNFOLDERID const& id) {
  common::CoTaskPointer<wchar_t*> path;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, path.put()))) {
    throw std::runtime_error("dump: known folder not found");
  }
  return path.get();
}

std::wstring local_data() { return known_folder(FOLDERID_LocalAppData) + L"\\Wendrake"; }

void write_file(std::wstring const& path, std::string const& bytes) {
  common::FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    throw std::runtime_error("canary not written");
  }
}

void delete_key(std::wstring const& path) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}

void delete_value(std::wstring const& path, wchar_t const* name) {
  common::RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) == ERROR_SUCCESS) {
    RegDeleteValueW(key.get(), name);
  }
}

// The Start-menu entries that the dump covers, by full path.
std::vector<std::pair<std::wstring, DWORD>> start_menu_entries() {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  std::wstring const programs = known_folder(FOLDERID_CommonPrograms);
  WIN32_FIND_DATAW found{};
  common::FindHandle find(FindFirstFileExW((programs + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  if (!find) return entries;
  do {
    std::wstring const name = found.cFileName;
    if (name.rfind(L"言屿", 0) == 0 || name.find(L".install-") != std::wstring::npos ||
        name.find(L".rollback-") != std::wstring::npos) {
      entries.emplace_back(programs + L"\\" + name, found.dwFileAttributes);
    }
  } while (FindNextFileW(find.get(), &found));
  return entries;
}

std::vector<std::string> split_lines(std::string const& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t const end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace

std::string StateDump() {
  std::vector<std::string> lines;
  dump_key(detail::kUninstallKey, lines);
  dump_key(kClassKey, lines);
  dump_key(kTipKey, lines);
  dump_one_value(detail::kRunKey, detail::kAutostartValue, lines);
  dump_one_value(kSessionManagerKey, L"PendingFileRenameOperations", lines);
  dump_tree(detail::install_root().parent_path().native(), lines);
  dump_tree(local_data(), lines);
  for (auto const& [path, attributes] : start_menu_entries()) dump_entry(path, attributes, lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (std::string const& line : lines) text += line + "\n";
  return text;
}

void PlantCanaries() {
  std::wstring const root = local_data();
  for (std::wstring const& folder : {root, root + L"\\settings", root + L"\\言屿"}) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("canary folder not created");
    }
  }
  write_file(root + L"\\canary.txt", "local data that no installer run may touch\n");
  write_file(root + L"\\settings\\settings.json", "{\"canary\": true}\n");
  write_file(root + L"\\言屿\\收藏.bin", std::string("\x00\x01\xfe\xff", 4));
}

void ResetState() {
  delete_key(detail::kUninstallKey);
  delete_key(kClassKey);
  delete_key(kTipKey);
  delete_value(detail::kRunKey, detail::kAutostartValue);
  delete_value(kSessionManagerKey, L"PendingFileRenameOperations");
  bool removed = common::remove_tree(detail::install_root().parent_path().native());
  for (auto const& [path, attributes] : start_menu_entries()) removed = common::remove_tree(path) && removed;
  removed = common::remove_tree(local_data()) && removed;
  if (!removed) throw std::runtime_error("state not reset: a file could not be removed");
  PlantCanaries();
}

std::string DumpDiff(std::string const& before, std::string const& after) {
  std::vector<std::string> const old_lines = split_lines(before);
  std::vector<std::string> const new_lines = split_lines(after);
  std::string text;
  for (std::string const& line : old_lines) {
    if (std::find(new_lines.begin(), new_lines.end(), line) == new_lines.end()) text += "\n- " + line.substr(0, 300);
  }
  for (std::string const& line : new_lines) {
    if (std::find(old_lines.begin(), old_lines.end(), line) == old_lines.end()) text += "\n+ " + line.substr(0, 300);
  }
  return text;
}

namespace {

std::string filter_dump(std::string const& dump, std::wstring const& path, bool keep_inside) {
  std::string const prefix = utf8(path);
  std::string kept;
  for (std::string const& line : split_lines(dump)) {
    size_t const start = line.find('|') + 1;
    size_t const end = line.find('|', start);
    std::string const field = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool const inside = field.rfind(prefix, 0) == 0 && (field.size() == prefix.size() || field[prefix.size()] == '\\');
    if (inside == keep_inside) kept += line + "\n";
  }
  return kept;
}

}  // namespace

std::string DumpWithout(std::string const& dump, std::wstring const& path) { return filter_dump(dump, path, false); }
std::string DumpOnly(std::string const& dump, std::wstring const& path) { return filter_dump(dump, path, true); }

}  // namespace wendrake::testing::setup
