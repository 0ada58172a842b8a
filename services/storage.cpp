#include "services/storage.h"

#include <dpapi.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/hex.h"

namespace wendrake::services::detail {
namespace {

constexpr wchar_t kDescription[] = L"Wendrake Windows v1";
constexpr char kEntropy[] = "moltaven.cerulix.drapery.q4";
constexpr DWORD kPathBuffer = 32768;

DATA_BLOB entropyBlob() {
  return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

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

template <typename Function>
Function bind(HMODULE module, char const* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void storageFailure() { throw Failure(kStorageMessage); }

void networkFailure() { throw Failure(kNetworkMessage); }

Sodium::Sodium() noexcept {
  try {
    std::wstring path(kPathBuffer, L'\0');
    DWORD const length = GetModuleFileNameW(nullptr, path.data(), kPathBuffer);
    if (length == 0 || length >= kPathBuffer) return;
    path.resize(length);
    size_t const slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return;
    path.resize(slash + 1);
    path += L"libsodium.dll";

    common::ModuleHandle module(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR));
    if (!module) return;
    auto const init = bind<int(__cdecl*)()>(module.get(), "sodium_init");
    auto const random = bind<RandomBytes>(module.get(), "randombytes_buf");
    auto const hash = bind<HashSha256>(module.get(), "crypto_hash_sha256");
    auto const keypair = bind<SeedKeypair>(module.get(), "crypto_sign_seed_keypair");
    auto const sign = bind<SignDetached>(module.get(), "crypto_sign_detached");
    auto const verify = bind<VerifyDetached>(module.get(), "crypto_sign_verify_detached");
    if (!init || !random || !hash || !keypair || !sign || !verify) return;
    if (init() < 0) return;

    module_ = std::move(module);
    randombytes_buf = random;
    crypto_hash_sha256 = hash;
    crypto_sign_seed_keypair = keypair;
    crypto_sign_detached = sign;
    crypto_sign_verify_detached = verify;
  } catch (std::bad_alloc const&) {
    // Without memory for the path the library stays unloaded, which every caller reports.
  }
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

Sensitive::Sensitive(Sensitive&& other) noexcept
    : begin_(std::exchange(other.begin_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      capacity_(std::exchange(other.capacity_, nullptr)) {}

Sensitive& Sensitive::operator=(Sensitive&& other) noexcept {
  if (this != &other) {
    release();
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    capacity_ = std::exchange(other.capacity_, nullptr);
  }
  return *this;
}

Sensitive::~Sensitive() { release(); }

void Sensitive::append(void const* data, size_t size) {
  if (size == 0) return;
  size_t const used = this->size();
  if (size > capacity() - used) {
    if (size > SIZE_MAX / 2 - used) throw std::bad_alloc();
    size_t const grown = std::max(used + size, capacity() * 2);
    auto* fresh = static_cast<uint8_t*>(::operator new(grown));
    if (used) std::memcpy(fresh, begin_, used);
    release();
    begin_ = fresh;
    end_ = fresh + used;
    capacity_ = fresh + grown;
  }
  std::memcpy(end_, data, size);
  end_ += size;
}

void Sensitive::clear() noexcept { release(); }

void Sensitive::release() noexcept {
  if (begin_) {
    wipe(begin_, capacity());
    ::operator delete(begin_);
  }
  begin_ = end_ = capacity_ = nullptr;
}

std::wstring folderSddl(std::wstring const& userSid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + userSid + L")";
}

void writeProtected(std::wstring const& path, void const* data, size_t size, bool replace, Sodium const& sodium) {
  if (size == 0 || size > kMaxProtectedPlaintext) storageFailure();
  DATA_BLOB input{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
  DATA_BLOB entropy = entropyBlob();
  DpapiOutput blob;
  if (!CryptProtectData(&input, kDescription, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob.blob)) {
    storageFailure();
  }

  std::string const nonce = sodium.nonce();
  std::wstring const temporary = path + L".tmp-" + std::wstring(nonce.begin(), nonce.end());
  bool written = false;
  {
    File file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    // Only a temporary file of our own is ever deleted.
    if (!file) storageFailure();
    DWORD count = 0;
    written = WriteFile(file.get(), blob.blob.pbData, blob.blob.cbData, &count, nullptr) &&
              count == blob.blob.cbData && FlushFileBuffers(file.get());
  }
  DWORD const flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), flags)) {
    DeleteFileW(temporary.c_str());
    storageFailure();
  }
}

Sensitive readProtected(std::wstring const& path) {
  File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) storageFailure();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    storageFailure();
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > LONGLONG{kMaxProtectedFile}) {
    storageFailure();
  }
  std::vector<BYTE> stored(static_cast<size_t>(size.QuadPart));
  DWORD count = 0;
  if (!ReadFile(file.get(), stored.data(), static_cast<DWORD>(stored.size()), &count, nullptr) ||
      count != stored.size()) {
    storageFailure();
  }
  DATA_BLOB input{static_cast<DWORD>(stored.size()), stored.data()};
  DATA_BLOB entropy = entropyBlob();
  DpapiOutput plain;
  if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain.blob)) {
    storageFailure();
  }
  Sensitive result;
  result.append(plain.blob.pbData, plain.blob.cbData);
  return result;
}

bool exists(std::wstring const& path) {
  DWORD const attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD const error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    storageFailure();
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) storageFailure();
  return true;
}

}  // namespace wendrake::services::detail
