/*
 * Decides whether folders belong to this installer, and finds the installation an upgrade
 * replaces, either from the 64-bit uninstall registry entry or from a four-line upgrade record
 * file. Both sources must pass owned_version_directory. That check needs a folder that is absolute
 * by its text, named exactly after a parseable version, directly inside the root, holding the
 * ownership marker, and with no link between the root and the volume root. Files are read whole
 * under fixed size caps. Rejections become runtime_error codes, or false in the noexcept checks.
 */
#include "setup/layout.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/handles.h"
#include "common/text.h"
#include "common/version.h"
#include "setup/files.h"
#include "setup/registry.h"

namespace wendrake::setup::detail {
namespace fs = std::filesystem;

namespace {

// The marker check needs only the marker's first line, so a larger file is refused rather than
// read.
constexpr uint64_t kMaxMarkerBytes = 64;
constexpr uint64_t kMaxRecordBytes = 65536;

// The whole of a file no larger than `limit`; nullopt when it cannot be read or is larger.
std::optional<std::string> read_small_file(fs::path const& path, uint64_t limit) {
  common::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  LARGE_INTEGER size{};
  // Negative or over-limit sizes fail here, before the buffer is allocated, so the buffer below
  // never exceeds the cap.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > limit) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD count = 0;
  // A single ReadFile covers the whole file, and a short read counts as failure; an empty file
  // skips the read and yields an empty string.
  if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) ||
                         count != bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

// The two absolute forms, read from the text: MinGW's path gives a network path no root name.
bool absolute_by_text(std::wstring const& text) {
  bool const drive = text.size() >= 3 && !is_separator(text[0]) && text[1] == L':' && is_separator(text[2]);
  bool const network = text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
  return drive || network;
}

// Strict UTF-8 without NUL into a path.
fs::path record_path(std::string_view line) {
  std::optional<std::wstring> wide = common::utf8_to_wide(line);
  if (!wide || wide->find(L'\0') != std::wstring::npos) throw std::runtime_error("previous_install_read");
  return fs::path(*wide);
}

PreviousInstall parse_record(fs::path const& dir, fs::path const& root, std::wstring const& name) {
  fs::path const file = dir / name;
  if (!is_plain_file(file)) throw std::runtime_error("previous_install_read");
  std::optional<std::string> const bytes = read_small_file(file, kMaxRecordBytes);
  if (!bytes) throw std::runtime_error("previous_install_read");

  // Four lines ended by LF, the last LF optional, and nothing after them.
  std::array<std::string_view, 4> lines;
  std::string_view rest(*bytes);
  // For a file T LF V LF L LF D LF, the fourth pass consumes the final LF and leaves rest empty. A
  // further LF stays in rest and fails the check below. A file of only three lines fails the empty
  // check on the fourth pass.
  for (std::string_view& line : lines) {
    if (rest.empty()) throw std::runtime_error("previous_install_read");
    size_t const end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!rest.empty() || lines[0] != kUpgradeRecordTag) throw std::runtime_error("previous_install_read");

  PreviousInstall record;
  record.found = true;
  // Each byte becomes the wide character of the same value, with no UTF-8 decoding; the version
  // check below decides whether the result is acceptable.
  for (char byte : lines[1]) record.version.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
  record.location = record_path(lines[2]);
  record.com_dll = record_path(lines[3]);

  // The recorded installation may not be the folder that holds the record. It must also pass the
  // same ownership, library and companion checks as a registered one.
  if (same_path(record.location, dir) || !owned_version_directory(record.location, root, record.version) ||
      !owned_ime_dll(record.com_dll, record.location) || !is_plain_file(record.location / kCompanionExe)) {
    throw std::runtime_error("previous_install_read");
  }
  return record;
}

}  // namespace

bool owns_directory(fs::path const& dir) noexcept {
  try {
    if (!is_plain_directory(dir)) return false;
    fs::path const marker = dir / kInstallMarker;
    if (!is_plain_file(marker)) return false;
    std::optional<std::string> const bytes = read_small_file(marker, kMaxMarkerBytes);
    if (!bytes) return false;
    std::string_view const text(*bytes);
    // std::size also counts the trailing NUL, so subtracting 2 drops both it and the LF. A marker
    // without any LF still matches, because find yields npos and substr then keeps the whole text.
    std::string_view const expected(kInstallMarkerText, std::size(kInstallMarkerText) - 2);  // without the LF
    return text.substr(0, text.find('\n')) == expected;
  } catch (...) {
    return false;
  }
}

bool owned_version_directory(fs::path const& dir, fs::path const& root, std::wstring const& version) noexcept {
  try {
    std::array<uint32_t, 4> parts{};
    if (!absolute_by_text(dir.native()) || !common::parse_version(version, parts) ||
        !same_path(dir.parent_path(), root) || dir.filename().native() != version || !owns_directory(dir)) {
      return false;
    }
    // The root and every folder above it, the volume root excepted, must be plain folders: a link
    // anywhere up there could point the install root at a place that is not ours.
    for (fs::path step = root; !step.empty(); step = step.parent_path()) {
      if (step == step.root_path()) return true;
      if (!is_plain_directory(step)) return false;
      if (step.parent_path() == step) return true;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool older_version(std::wstring const& version, std::wstring const& than) noexcept {
  std::array<uint32_t, 4> parts{};
  std::array<uint32_t, 4> than_parts{};
  return common::parse_version(version, parts) && common::parse_version(than, than_parts) && parts < than_parts;
}

PreviousInstall previous_install(fs::path const& root) {
  common::RegKey key;
  // KEY_WOW64_64KEY reads the 64-bit registry view whatever this process's bitness. A missing key
  // yields found false; any other open failure throws.
  LSTATUS const status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) throw std::runtime_error("uninstall_registry_read");
  PreviousInstall previous;
  previous.found = true;
  previous.location = read_registry_string(key.get(), L"InstallLocation", false);
  previous.version = read_registry_string(key.get(), L"DisplayVersion", false);
  if (!owned_version_directory(previous.location, root, previous.version) ||
      !is_plain_file(previous.location / kCompanionExe) || !is_plain_file(previous.location / kSetupExe)) {
    throw std::runtime_error("invalid_previous_installation");
  }
  // The library comes from the current COM registration, not from the uninstall entry, and must
  // pass owned_ime_dll against the accepted location.
  previous.com_dll = current_com_dll();
  if (!owned_ime_dll(previous.com_dll, previous.location)) throw std::runtime_error("invalid_previous_com");
  return previous;
}

PreviousInstall read_previous(fs::path const& dir, fs::path const& root, std::wstring const& name) {
  try {
    return parse_record(dir, root, name);
  } catch (std::exception const&) {
    // Every fault of the record, a library's own exception included, is the one code.
    throw std::runtime_error("previous_install_read");
  }
}

}  // namespace wendrake::setup::detail
