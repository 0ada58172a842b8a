#include "common/token.h"

#include <sddl.h>

#include "common/handles.h"

namespace wendrake::common {
namespace {

constexpr DWORD kMaxTokenBlock = 65536;

// One variable-size token information block, bounded like the user block; empty on any failure.
std::vector<unsigned char> TokenBlock(HANDLE token, TOKEN_INFORMATION_CLASS kind) noexcept {
  try {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size < 1 || size > kMaxTokenBlock) return {};
    std::vector<unsigned char> block(size, 0);
    if (!GetTokenInformation(token, kind, block.data(), size, &size)) return {};
    return block;
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<unsigned char> token_user(HANDLE token) noexcept { return TokenBlock(token, TokenUser); }

PSID token_user_sid(std::vector<unsigned char>& block) noexcept {
  return reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid;
}

std::wstring current_user_sid() noexcept { return process_user_sid(GetCurrentProcess()); }

std::wstring process_user_sid(HANDLE process) noexcept {
  try {
    KernelHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
    std::vector<unsigned char> user = token_user(token.get());
    if (user.empty()) return {};
    LocalPointer<wchar_t*> text;
    if (!ConvertSidToStringSidW(token_user_sid(user), text.put())) return {};
    return text.get();
  } catch (...) {
    return {};
  }
}

std::optional<DWORD> token_integrity_level(HANDLE token) noexcept {
  std::vector<unsigned char> block = TokenBlock(token, TokenIntegrityLevel);
  if (block.size() < sizeof(TOKEN_MANDATORY_LABEL)) return std::nullopt;
  PSID const label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(block.data())->Label.Sid;
  if (!label || !IsValidSid(label)) return std::nullopt;
  UCHAR const count = *GetSidSubAuthorityCount(label);
  if (count == 0) return std::nullopt;
  return *GetSidSubAuthority(label, count - 1);
}

std::optional<bool> token_is_app_container(HANDLE token) noexcept {
  DWORD value = 0;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenIsAppContainer, &value, sizeof value, &size) || size != sizeof value) {
    return std::nullopt;
  }
  return value != 0;
}

}  // namespace wendrake::common
