#pragma once

// The one conversion between the system's UTF-8 and Windows' UTF-16, strict both ways: bytes that are
// not strict UTF-8 (common/utf8.h) or a lone surrogate give no result. U+0000 converts like any other
// code point; callers that refuse it test it themselves. std::bad_alloc passes through.

#include <optional>
#include <string>
#include <string_view>

namespace wendrake::common {

std::optional<std::wstring> utf8_to_wide(std::string_view utf8);
std::optional<std::string> wide_to_utf8(std::wstring_view text);

}  // namespace wendrake::common
