#pragma once

// Lower-case hexadecimal, high nibble first: nonces, digests, device and stream ids, JSON escapes.
// No Windows header: the native sanitizer build uses it too.

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrake::common {

// Appends two lower-case hexadecimal digits for each of the `size` bytes at `data`.
void append_lower_hex(std::string& out, void const* data, size_t size);

// The `size` bytes at `data` as 2 * size lower-case hexadecimal digits.
std::string lower_hex(void const* data, size_t size);

// Whether `text` is exactly `length` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, size_t length) noexcept;

}  // namespace wendrake::common
