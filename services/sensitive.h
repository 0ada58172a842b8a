#pragma once

// Internal to the services library: buffers for secrets that are wiped before their memory goes.

#include <windows.h>
#include <dpapi.h>

#include <cstddef>
#include <cstdint>

namespace wendrake::services::detail {

// Overwrites secrets in a way the optimiser keeps.
inline void wipe(void* data, size_t size) noexcept {
  if (data && size) SecureZeroMemory(data, size);
}

// The optional entropy of a DPAPI call: the bytes of a text constant without its terminator.
template <size_t N>
DATA_BLOB entropyBlob(char const (&text)[N]) noexcept {
  return DATA_BLOB{static_cast<DWORD>(N - 1), reinterpret_cast<BYTE*>(const_cast<char*>(text))};
}

// A growable byte buffer for secret plaintext. Every storage it lets go of is wiped first: on growth,
// on clear and in the destructor.
// Output of CryptProtectData/CryptUnprotectData: wiped, then handed back to LocalFree.
struct DpapiOutput {
  DATA_BLOB blob{};
  DpapiOutput() = default;
  DpapiOutput(DpapiOutput const&) = delete;
  DpapiOutput& operator=(DpapiOutput const&) = delete;
  ~DpapiOutput() {
    if (blob.pbData) {
      wipe(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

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

}  // namespace wendrake::services::detail
