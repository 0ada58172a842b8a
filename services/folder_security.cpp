#include "services/folder_security.h"

#include <windows.h>
#include <sddl.h>

#include "common/handles.h"
#include "common/token.h"
#include "services/failure.h"

namespace wendrake::services::detail {

std::wstring folderSddl(std::wstring const& userSid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + userSid + L")";
}

std::wstring installerFolderSddl(std::wstring const& userSid) {
  return folderSddl(userSid) + L"(A;OICI;0x1200a9;;;BA)";  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
}

std::wstring currentUserSid() {
  std::wstring sid = common::current_user_sid();
  if (sid.empty()) storageFailure();
  return sid;
}

bool plainDirectory(std::wstring const& path) noexcept {
  DWORD const attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

bool plainFile(std::wstring const& path) noexcept {
  DWORD const attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool makeFolder(std::wstring const& path, std::wstring const& sddl) {
  common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                            nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  return CreateDirectoryW(path.c_str(), &attributes) != FALSE;
}

std::wstring makeFolderChain(std::wstring const& base, std::span<wchar_t const* const> levels,
                             std::wstring const& sddl) {
  common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                            nullptr)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  std::wstring path = base;
  for (wchar_t const* level : levels) {
    path += L'\\';
    path += level;
    if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    if (!plainDirectory(path)) return {};
  }
  // An existing last level is brought back to the two-entry protected access list.
  if (!SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        descriptor.get())) {
    return {};
  }
  return path;
}

}  // namespace wendrake::services::detail
