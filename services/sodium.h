#pragma once

// Internal to the services library and its diagnostic tools: libsodium bound at run time.

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/handles.h"

namespace wendrake::services::detail {

// Loads libsodium.dll from the folder of the running program (and nowhere else but the system
// folder for its own dependencies); empty when the path or the load fails. The cloud client's
// binding below and the release manager's own both load it this way.
common::ModuleHandle openLibsodium() noexcept;

// A function of a loaded libsodium by name; null when it lacks it.
template <typename Function>
Function bindSodium(HMODULE module, char const* name) noexcept {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// libsodium.dll from the program's own folder, bound by name. Not loaded when the file is missing,
// lacks a function or fails to initialise.
class Sodium {
 public:
  using SodiumInit = int(__cdecl*)();
  using RandomBytes = void(__cdecl*)(void* buffer, size_t size);
  using HashSha256 = int(__cdecl*)(unsigned char* out, unsigned char const* in, unsigned long long length);
  using SeedKeypair = int(__cdecl*)(unsigned char* publicKey, unsigned char* secretKey, unsigned char const* seed);
  using SignDetached = int(__cdecl*)(unsigned char* signature, unsigned long long* signatureLength,
                                     unsigned char const* message, unsigned long long length,
                                     unsigned char const* secretKey);
  using VerifyDetached = int(__cdecl*)(unsigned char const* signature, unsigned char const* message,
                                       unsigned long long length, unsigned char const* publicKey);

  Sodium() noexcept;
  Sodium(Sodium const&) = delete;
  Sodium& operator=(Sodium const&) = delete;
  ~Sodium() = default;

  bool loaded() const noexcept { return static_cast<bool>(module_); }
  // Throws the libsodium Failure when the library is not loaded.
  void require() const;
  // 16 random bytes as 32 lower-case hex characters.
  std::string nonce() const;
  // Ed25519 detached signature of `message` under the key pair derived from `seed`.
  std::array<uint8_t, 64> sign(std::string const& message, std::array<uint8_t, 32> const& seed) const;

  // The bound functions, null unless loaded.
  RandomBytes randombytes_buf = nullptr;
  HashSha256 crypto_hash_sha256 = nullptr;
  SeedKeypair crypto_sign_seed_keypair = nullptr;
  SignDetached crypto_sign_detached = nullptr;
  VerifyDetached crypto_sign_verify_detached = nullptr;

 private:
  common::ModuleHandle module_;
};

}  // namespace wendrake::services::detail
