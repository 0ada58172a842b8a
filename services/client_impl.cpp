#include "services/client_impl.h"

#include <sddl.h>
#include <shlobj.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/hex.h"
#include "common/token.h"
#include "services/folder_security.h"
#include "services/protected_file.h"
#include "services/protocol.h"

namespace wendrake::services {

using detail::storageFailure;

Client::Impl::Impl() {
  try {
    prepareFolder();
  } catch (detail::Failure const& failure) {
    startupError = failure.message;
  } catch (std::bad_alloc const&) {
    throw;
  } catch (...) {
    startupError = detail::kVerificationMessage;
  }
}

Client::Impl::~Impl() { detail::wipe(seed.data(), seed.size()); }

void Client::Impl::prepareFolder() {
  common::CoTaskPointer<wchar_t*> localData;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, localData.put()))) storageFailure();
  std::wstring const path =
      detail::makeFolderChain(localData.get(), detail::kServicesLevels, detail::folderSddl(detail::currentUserSid()));
  if (path.empty()) storageFailure();
  folder = path;

  if (detail::exists(keyPath())) loadKey();
}

void Client::Impl::requireReady() const {
  if (!startupError.empty()) throw detail::Failure(startupError);
  sodium.require();
}

std::wstring Client::Impl::keyPath() const { return folder + L"\\identity.dpapi"; }

void Client::Impl::loadKey() {
  detail::Sensitive const plain = detail::readProtected(keyPath());
  uint8_t const* bytes = plain.data();
  if (plain.size() != detail::kIdentitySize || std::memcmp(bytes, detail::kIdentityMagic, 8) != 0 ||
      !common::is_lower_hex(std::string_view(reinterpret_cast<char const*>(bytes + 8), 64), 64)) {
    storageFailure();
  }
  deviceId.assign(reinterpret_cast<char const*>(bytes + 8), 64);
  std::memcpy(seed.data(), bytes + 72, seed.size());
  keyLoaded = true;
}

void Client::Impl::ensureKey() {
  requireReady();
  if (keyLoaded) return;
  if (detail::exists(keyPath())) {
    loadKey();
    return;
  }
  createKey();
}

void Client::Impl::createKey() {
  sodium.require();
  std::array<uint8_t, detail::kIdentitySize> buffer{};
  // Wipes the identity plaintext on every way out.
  struct Wiper {
    std::array<uint8_t, detail::kIdentitySize>& bytes;
    ~Wiper() { detail::wipe(bytes.data(), bytes.size()); }
  } const wiper{buffer};

  std::memcpy(buffer.data(), detail::kIdentityMagic, 8);
  {
    constexpr size_t kLabel = protocol::DeviceNamespace.size();
    std::array<uint8_t, kLabel + 32> material{};
    std::array<uint8_t, 32> digest{};
    std::memcpy(material.data(), protocol::DeviceNamespace.data(), kLabel);
    sodium.randombytes_buf(material.data() + kLabel, 32);
    int const hashed = sodium.crypto_hash_sha256(digest.data(), material.data(), material.size());
    detail::wipe(material.data(), material.size());
    if (hashed != 0) {
      detail::wipe(digest.data(), digest.size());
      detail::networkFailure();
    }
    deviceId = common::lower_hex(digest.data(), digest.size());
    detail::wipe(digest.data(), digest.size());
  }
  sodium.randombytes_buf(seed.data(), seed.size());
  std::memcpy(buffer.data() + 8, deviceId.data(), 64);
  std::memcpy(buffer.data() + 72, seed.data(), seed.size());

  try {
    detail::writeProtected(keyPath(), buffer.data(), buffer.size(), /*replace=*/false, sodium);
    keyLoaded = true;
  } catch (detail::Failure const&) {
    // Most often another process created the file first: all processes then use its identity.
    detail::wipe(seed.data(), seed.size());
    deviceId.clear();
    if (!detail::exists(keyPath())) throw;
    loadKey();
  } catch (...) {
    detail::wipe(seed.data(), seed.size());
    deviceId.clear();
    throw;
  }
}

}  // namespace wendrake::services
