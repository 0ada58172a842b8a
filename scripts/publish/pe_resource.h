#pragma once

// The resources of a Windows program, read from the bytes of its PE file on any machine.

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrake::publish {

inline constexpr uint32_t kRcDataResource = 10;   // RT_RCDATA
inline constexpr uint32_t kVersionResource = 16;  // RT_VERSION

// The data of the resource of `type` named `name` in `image` (a view into it), in its one language.
// With an empty `name` the type must hold exactly one resource, whatever its name or number; a named
// resource is found by its name exactly as the resource compiler stored it (in capitals). Throws
// std::runtime_error, its text led by `what`, for a file that is not a PE image, no such resource or
// more than one, and data outside the file.
std::string_view resourceData(std::string const& image, uint32_t type, std::u16string_view name,
                              std::string const& what);

}  // namespace wendrake::publish
