#include "services/protected_file.h"

#include <dpapi.h>

#include <vector>

#include "services/failure.h"

namespace wendrake::services::detail {
namespace {

constexpr wchar_t kDescription[] = L"Wendrake Windows v1";
constexpr char kEntropy[] = "moltaven.cerulix.drapery.q4";

}  // namespace

void writeProtected(std::wstring const& path, void const* data, size_t size, bool replace, Sodium const& sodium) {
  if (size == 0 || size > kMaxProtectedPlaintext) storageFailure();
  DATA_BLOB input{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
  DATA_BLOB entropy = entropyBlob(kEntropy);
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

std::optional<std::vector<BYTE>> readSmallFile(std::wstring const& path, size_t maximum) {
  File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 1 || static_cast<uint64_t>(size.QuadPart) > maximum ||
      size.QuadPart > MAXDWORD) {
    return std::nullopt;
  }
  std::vector<BYTE> bytes(static_cast<size_t>(size.QuadPart));
  DWORD count = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) ||
      count != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

Sensitive readProtected(std::wstring const& path) {
  std::optional<std::vector<BYTE>> read = readSmallFile(path, kMaxProtectedFile);
  if (!read) storageFailure();
  std::vector<BYTE>& stored = *read;
  DATA_BLOB input{static_cast<DWORD>(stored.size()), stored.data()};
  DATA_BLOB entropy = entropyBlob(kEntropy);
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
