// The release state: its folder below the user's local data, and the DPAPI-protected record in it.
#include <windows.h>
#include <dpapi.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/token.h"
#include "services/folder_security.h"
#include "services/protected_file.h"
#include "services/protocol.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"
#include "services/sensitive.h"

namespace wendrake::services::release {
namespace {

using nlohmann::json;
using detail::fail;

void requireFloor(json const& state, char const* key) {
  if (integer(state.at(key)) < 0) fail();
}

void requireStoredDocument(json const& state, char const* key) {
  json const& text = state.at(key);
  if (!text.is_string() || text.get_ref<std::string const&>().size() > kMaxStoredDocument) fail();
}

// The checks of a loaded record, in the order in which its members are read.
void validate(json const& state) {
  if (integer(state.at("v")) != 1) fail();
  for (char const* key : {"highBuild", "highUpdateIssued", "highNoticeIssued", "nextUpdate", "nextNotices"}) {
    requireFloor(state, key);
  }
  json const& seen = state.at("seen");
  if (!seen.is_array() || seen.size() > kMaxSeen) fail();
  for (json const& id : seen) boundedText(id, kMaxSeenId, true);
  requireStoredDocument(state, "update");
  requireStoredDocument(state, "notices");
}

}  // namespace

namespace detail {

namespace {

// Not services::detail::currentUserSid: it throws the cloud client's Failure.
std::wstring userSid() {
  std::wstring sid = common::current_user_sid();
  if (sid.empty()) fail();
  return sid;
}

}  // namespace

std::wstring stateFolderSddl() { return services::detail::folderSddl(userSid()); }

std::wstring workFolderSddl() { return services::detail::installerFolderSddl(userSid()); }

json defaultState() {
  return json{{"v", 1},          {"highBuild", 0},  {"highUpdateIssued", 0}, {"highNoticeIssued", 0},
              {"nextUpdate", 0}, {"nextNotices", 0}, {"seen", json::array()}, {"update", ""},
              {"notices", ""}};
}

}  // namespace detail

void Manager::Impl::init() {
  std::wstring const base = seams.localAppData();
  if (base.empty() || !services::detail::plainDirectory(base)) fail();
  std::wstring const folder = services::detail::makeFolderChain(base, kReleaseLevels, detail::stateFolderSddl());
  if (folder.empty()) fail();
  directory = folder;
  state = detail::defaultState();

  std::wstring const path = directory + L"\\" + kStateFileName;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD const error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    fail();
  }
  std::optional<std::vector<BYTE>> read = services::detail::readSmallFile(path, kMaxStateFile);
  if (!read) fail();
  std::vector<BYTE>& stored = *read;
  DATA_BLOB input{static_cast<DWORD>(stored.size()), stored.data()};
  DATA_BLOB entropy = services::detail::entropyBlob(kStateEntropy);
  services::detail::DpapiOutput plain;
  if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain.blob)) {
    fail();
  }
  std::string const text(reinterpret_cast<char const*>(plain.blob.pbData), plain.blob.cbData);
  json loaded = protocol::parse(text, kMaxStateText);
  validate(loaded);
  state = std::move(loaded);
}

void Manager::Impl::save() {
  if (!state.is_object()) throw std::runtime_error("json_object_required");
  std::string const text = state.dump();
  if (text.size() > kMaxStateText) fail();

  DATA_BLOB input{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB entropy = services::detail::entropyBlob(kStateEntropy);
  services::detail::DpapiOutput blob;
  if (!CryptProtectData(&input, kStateDescription, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &blob.blob)) {
    fail();
  }
  std::wstring const path = directory + L"\\" + kStateFileName;
  std::wstring const temporary = path + L".tmp-" + detail::wide(detail::randomSuffix());
  bool created = false;
  try {
    detail::writeFile(temporary, std::string(reinterpret_cast<char const*>(blob.blob.pbData), blob.blob.cbData),
                      &created);
  } catch (...) {
    // Only a temporary file that this call created is deleted; a name that was taken stays as it is.
    if (created) DeleteFileW(temporary.c_str());
    throw;
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temporary.c_str());
    fail();
  }
}

}  // namespace wendrake::services::release
