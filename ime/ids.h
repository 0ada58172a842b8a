#pragma once

// The fixed identifiers of the input method, shared by the library and the installer.

#include <guiddef.h>

namespace wendrake::ime {

// COM class of the text service: {56C182AF-3A31-445F-A23A-5E7A1B8A42E7}
inline constexpr GUID kTextService = {0x56c182af, 0x3a31, 0x445f, {0xa2, 0x3a, 0x5e, 0x7a, 0x1b, 0x8a, 0x42, 0xe7}};
inline constexpr wchar_t kTextServiceText[] = L"{56C182AF-3A31-445F-A23A-5E7A1B8A42E7}";

// TSF language profile (Chinese, PRC): {BA0145B3-B55C-4B01-B73D-A76947B56D52}
inline constexpr GUID kLanguageProfile = {0xba0145b3, 0xb55c, 0x4b01, {0xb7, 0x3d, 0xa7, 0x69, 0x47, 0xb5, 0x6d, 0x52}};

inline constexpr unsigned short kProfileLanguage = 0x0804;

}  // namespace wendrake::ime
