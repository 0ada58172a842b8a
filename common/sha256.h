#pragma once

// SHA-256 through BCrypt, for the release manager's downloads and the installer's payload. Failures
// are results, so that each caller reports them in its own way.

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <string>
#include <vector>

namespace wendrake::common {

// The provider, the hash object's buffer and the hash, released in reverse.
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(Sha256 const&) = delete;
  Sha256& operator=(Sha256 const&) = delete;
  ~Sha256();

  // False when BCrypt could not make the hash; every other call then fails too.
  bool ready() const noexcept { return hash_ != nullptr; }
  bool add(void const* data, size_t size) noexcept;
  // The digest as 64 lower-case hexadecimal characters, empty on failure; the hash is finished after it.
  std::string hex();

 private:
  void close() noexcept;

  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  std::vector<UCHAR> object_;
};

}  // namespace wendrake::common
