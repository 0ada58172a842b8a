#pragma once

// Internal to the services library and its diagnostic tools: libsodium bound at run time, the
// library's user-facing exception, wiped secret buffers and the DPAPI-protected file store.

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/handles.h"

namespace wendrake::services::detail {

inline constexpr wchar_t kStorageMessage[] = L"本机安全资料无法读取或保存，原文件已保留，请联系支持。";
inline constexpr wchar_t kNetworkMessage[] = L"无法安全连接服务，请检查网络或系统时间后手动重试。";
inline constexpr wchar_t kSodiumMessage[] = L"缺少可信的安全组件，请使用包含 libsodium.dll 的完整安装包。";
// Start-up failures that are not a Failure of their own (a parse or library exception).
inline constexpr wchar_t kVerificationMessage[] = L"本机安全资料校验失败，原文件已保留，请联系支持。";

// The services library's exception: one message for the user. Callers read `message`, never what().
class Failure : public std::exception {
 public:
  explicit Failure(std::wstring text) : message(std::move(text)) {}
  std::wstring message;
};

[[noreturn]] void storageFailure();
[[noreturn]] void networkFailure();

// Overwrites secrets in a way the optimiser keeps.
inline void wipe(void* data, size_t size) noexcept {
  if (data && size) SecureZeroMemory(data, size);
}

// libsodium.dll from the program's own folder, bound by name. Not loaded when the file is missing,
// lacks a function or fails to initialise.
class Sodium {
 public:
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

// A growable byte buffer for secret plaintext. Every storage it lets go of is wiped first: on growth,
// on clear and in the destructor.
class Sensitive {
 public:
  Sensitive() noexcept = default;
  Sensitive(Sensitive const&) = delete;
  Sensitive& operator=(Sensitive const&) = delete;
  Sensitive(Sensitive&& other) noexcept;
  Sensitive& operator=(Sensitive&& other) noexcept;
  ~Sensitive();

  void append(void const* data, size_t size);
  void clear() noexcept;
  uint8_t const* data() const noexcept { return begin_; }
  size_t size() const noexcept { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const noexcept { return static_cast<size_t>(capacity_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }

 private:
  void release() noexcept;

  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* capacity_ = nullptr;
};

// Owner of one Win32 file handle.
using File = common::FileHandle;

inline constexpr size_t kMaxProtectedPlaintext = 32768;
inline constexpr size_t kMaxProtectedFile = 65536;

// Writes `data` DPAPI-protected to `path` through a hidden temporary file that is moved into place;
// without `replace` an existing file makes the write fail. The target is untouched on failure.
void writeProtected(std::wstring const& path, void const* data, size_t size, bool replace, Sodium const& sodium);
// Reads and unprotects a file written by writeProtected; any fault is the storage Failure.
Sensitive readProtected(std::wstring const& path);
// True for a plain file, false when it (or its folder) is missing; directories, reparse points and
// other errors are the storage Failure.
bool exists(std::wstring const& path);

// The security descriptor of the services folder: protected, full access for SYSTEM and the user.
std::wstring folderSddl(std::wstring const& userSid);

}  // namespace wendrake::services::detail
