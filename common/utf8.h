#pragma once

// Strict UTF-8 (RFC 3629), the one decoder of the whole system: lead bytes C2-DF, E0-EF and F0-F4
// only, continuation bytes 80-BF, no overlong form, no surrogate, nothing above U+10FFFF, no cut
// sequence. No Windows header: the native sanitizer build uses it too.

#include <cstddef>
#include <string_view>

namespace wendrake::common {

// Decodes the code point at `text[offset]` into `codePoint` and returns its length in bytes; U+0000
// is one byte like any ASCII character. Returns 0, leaving `codePoint` alone, when `offset` is at or
// past the end or the bytes there are not one strict UTF-8 code point.
size_t decode_utf8(std::string_view text, size_t offset, char32_t& codePoint) noexcept;

// Strict UTF-8 as the system checks its texts everywhere: every code point as decode_utf8 takes it,
// and no NUL byte.
bool is_strict_utf8(std::string_view text) noexcept;

}  // namespace wendrake::common
