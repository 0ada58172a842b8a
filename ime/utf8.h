#pragma once

// Strict UTF-8 as the whole input method checks it: no NUL, lead bytes C2-DF, E0-EF and F0-F4 only,
// continuation bytes 80-BF, no overlong form, no surrogate, nothing above U+10FFFF, no cut sequence.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wendrake::ime {

// Decodes the code point at `text[offset]`. Returns its length in bytes, or 0 when the bytes there
// are not a strict UTF-8 code point.
size_t DecodeUtf8(std::string_view text, size_t offset, uint32_t& codePoint);

bool IsStrictUtf8(std::string_view text);

}  // namespace wendrake::ime
