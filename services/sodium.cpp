#include "services/sodium.h"

#include <new>
#include <utility>

#include "common/hex.h"
#include "services/failure.h"
#include "services/sensitive.h"

namespace wendrake::services::detail {
namespace {

constexpr DWORD kPathBuffer = 32768;

}  // namespace

common::ModuleHandle openLibsodium() noexcept {
  try {
    std::wstring path(kPathBuffer, L'\0');
    DWORD const length = GetModuleFileNameW(nullptr, path.data(), kPathBuffer);
    if (length == 0 || length >= kPathBuffer) return {};
    path.resize(length);
    size_t const slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    path.resize(slash + 1);
    path += L"libsodium.dll";
    return common::ModuleHandle(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR));
  } catch (std::bad_alloc const&) {
    // Without memory for the path the library stays unloaded, which every caller reports.
    return {};
  }
}

Sodium::Sodium() noexcept {
  common::ModuleHandle module = openLibsodium();
  if (!module) return;
  auto const init = bindSodium<SodiumInit>(module.get(), "sodium_init");
  auto const random = bindSodium<RandomBytes>(module.get(), "randombytes_buf");
  auto const hash = bindSodium<HashSha256>(module.get(), "crypto_hash_sha256");
  auto const keypair = bindSodium<SeedKeypair>(module.get(), "crypto_sign_seed_keypair");
  auto const sign = bindSodium<SignDetached>(module.get(), "crypto_sign_detached");
  auto const verify = bindSodium<VerifyDetached>(module.get(), "crypto_sign_verify_detached");
  if (!init || !random || !hash || !keypair || !sign || !verify) return;
  if (init() < 0) return;

  module_ = std::move(module);
  randombytes_buf = random;
  crypto_hash_sha256 = hash;
  crypto_sign_seed_keypair = keypair;
  crypto_sign_detached = sign;
  crypto_sign_verify_detached = verify;
}

void Sodium::require() const {
  if (!module_) throw Failure(kSodiumMessage);
}

std::string Sodium::nonce() const {
  require();
  std::array<uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return common::lower_hex(bytes.data(), bytes.size());
}

std::array<uint8_t, 64> Sodium::sign(std::string const& message, std::array<uint8_t, 32> const& seed) const {
  require();
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  if (crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data()) != 0) {
    wipe(secretKey.data(), secretKey.size());
    storageFailure();
  }
  std::array<uint8_t, 64> signature{};
  unsigned long long length = 0;
  int const result = crypto_sign_detached(signature.data(), &length,
                                          reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                                          secretKey.data());
  wipe(secretKey.data(), secretKey.size());
  if (result != 0 || length != signature.size()) storageFailure();
  return signature;
}

}  // namespace wendrake::services::detail
