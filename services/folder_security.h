#pragma once

// Internal to the services library: the access rights of the folders it creates.

#include <string>

namespace wendrake::services::detail {

// The security descriptor of the services folder: protected, full access for SYSTEM and the user.
std::wstring folderSddl(std::wstring const& userSid);

}  // namespace wendrake::services::detail
