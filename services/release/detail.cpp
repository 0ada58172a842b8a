#include "services/release/detail.h"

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
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) fail();
  return common::lower_hex(bytes, sizeof bytes);
}

void writeFile(std::filesystem::path const& path, std::string const& bytes, bool* created) {
  if (created) *created = false;
  if (bytes.size() > MAXDWORD) fail();
  File file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail();
  if (created) *created = true;
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !FlushFileBuffers(file.get())) {
    fail();
  }
}

Hash::~Hash() {
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
}

Sodium::Sodium() {
  common::ModuleHandle module = services::detail::openLibsodium();
  if (!module) fail();
  using services::detail::bindSodium;
  auto const init = bindSodium<services::detail::Sodium::SodiumInit>(module.get(), "sodium_init");
  auto const verify = bindSodium<services::detail::Sodium::VerifyDetached>(module.get(), "crypto_sign_verify_detached");
  // The module handle frees the library on every failure.
  if (!init || !verify || init() < 0) fail();
  module_ = std::move(module);
  verify_ = verify;
}

std::string Sodium::payload(std::string const& text, uint64_t maximum) const {
  auto const check = [this](std::string const& bytes, std::vector<uint8_t> const& signature,
                            std::vector<uint8_t> const& key) {
    return verify_(signature.data(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                   key.data()) == 0;
  };
  return verifiedPayload(text, maximum, check, kPublicKey);
}

}  // namespace wendrake::services::release::detail
