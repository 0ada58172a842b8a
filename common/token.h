#pragma once

// What the system reads from process tokens: the user (per-user names, the learning pipe's peer
// check, the protected folders) and the integrity level and AppContainer flag of a peer.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrake::common {

// The TOKEN_USER block of `token`: GetTokenInformation's size, which must be 1 to 65536 bytes, read
// into a zero-filled buffer. Empty on any failure.
std::vector<unsigned char> token_user(HANDLE token) noexcept;

// The user SID inside a non-empty block from token_user; it points into the block.
PSID token_user_sid(std::vector<unsigned char>& block) noexcept;

// The SID string ("S-1-5-21-...") of the user of `process`; empty on any failure.
std::wstring process_user_sid(HANDLE process) noexcept;

// The SID string of the user of the current process; empty on any failure.
std::wstring current_user_sid() noexcept;

// The mandatory integrity level of `token`, the last sub-authority of its label
// (SECURITY_MANDATORY_LOW_RID, _MEDIUM_RID, ...); nullopt when it cannot be read.
std::optional<DWORD> token_integrity_level(HANDLE token) noexcept;

// Whether `token` is an AppContainer token; nullopt when that cannot be read.
std::optional<bool> token_is_app_container(HANDLE token) noexcept;

}  // namespace wendrake::common
