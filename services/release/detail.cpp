/*
 * Implements the release manager's shared helpers so that every Windows, random-generator, hashing
 * and library failure ends in the release Failure thrown by fail(), which the jobs tell apart from
 * other errors. File writing and checked opening act on the handle they hold, so the checks apply
 * to the object that is later used. Sodium binds libsodium's initialiser and detached-signature
 * check once per job, and payload hands envelope parsing to verifiedPayload, passing the
 * compiled-in public key.
 */
#include "services/release/detail.h"

#include <climits>
#include <optional>
#include <utility>

#include "build_config.h"
#include "common/hex.h"
#include "common/text.h"
#include "services/release/documents.h"

namespace wendrake::services::release::detail {

void fail() { throw Failure(false); }

std::wstring wide(std::string const& text) {
  std::optional<std::wstring> converted = common::utf8_to_wide(text);
  if (!converted) fail();
  return std::move(*converted);
}

std::string randomSuffix() {
  UCHAR bytes[16]{};
  // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG needs no provider to be opened
  // first.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) fail();
  return common::lower_hex(bytes, sizeof bytes);
}

void writeFile(std::filesystem::path const& path, std::string const& bytes, bool* created) {
  // Reset first, so a failure before the file exists reports that none was made.
  if (created) *created = false;
  // WriteFile takes a DWORD length; the static_cast below would cut a larger string, so it fails
  // here instead.
  if (bytes.size() > MAXDWORD) fail();
  File file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail();
  // Set as soon as CreateFileW succeeds: every later failure leaves a file that this call made.
  if (created) *created = true;
  DWORD written = 0;
  // A short write or a failed flush is a failure, so a normal return means the disk holds exactly
  // `bytes`.
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file.get())) {
    fail();
  }
}

Hash::Hash() {
  if (!sha.ready()) fail();
}

void Hash::add(void const* data, size_t size) {
  if (!sha.add(data, size)) fail();
}

std::string Hash::hex() {
  std::string digest = sha.hex();
  if (digest.empty()) fail();
  return digest;
}

File openChecked(std::wstring const& path, uint64_t size, std::string const& sha256) {
  File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) fail();
  BY_HANDLE_FILE_INFORMATION information{};
  // Checked through the held handle, not the path; with FILE_FLAG_OPEN_REPARSE_POINT a link is
  // opened itself and then refused by its attribute. The size joins the two 32-bit halves.
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      ((uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow) != size) {
    fail();
  }
  Hash hash;
  std::vector<char> buffer(65536);
  uint64_t total = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) fail();
    if (read == 0) break;
    total += read;
    hash.add(buffer.data(), read);
  }
  // Both the bytes actually read and the digest must match; the digest comparison is exact, so
  // `sha256` must be lower-case as Hash::hex returns it.
  if (total != size || hash.hex() != sha256) fail();
  return file;
}

Sodium::Sodium() {
  common::ModuleHandle module = services::detail::openLibsodium();
  if (!module) fail();
  using services::detail::bindSodium;
  auto const init = bindSodium<services::detail::Sodium::SodiumInit>(module.get(), "sodium_init");
  auto const verify = bindSodium<services::detail::Sodium::VerifyDetached>(module.get(), "crypto_sign_verify_detached");
  // The module handle frees the library on every failure.
  if (!init || !verify || init() < 0) fail();
  // The members are set only after every check, so a constructed Sodium always has a bound verify_
  // whose library stays loaded while it lives.
  module_ = std::move(module);
  verify_ = verify;
}

std::string Sodium::payload(std::string const& text, uint64_t maximum) const {
  // Accepts only a return of 0 from crypto_sign_verify_detached; verifiedPayload has already made
  // the signature 64 bytes and the key 32.
  auto const check = [this](std::string const& bytes, std::vector<uint8_t> const& signature,
                            std::vector<uint8_t> const& key) {
    return verify_(signature.data(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                   key.data()) == 0;
  };
  return verifiedPayload(text, maximum, check, kPublicKey);
}

}  // namespace wendrake::services::release::detail
