#pragma once

// Strict, stateless helpers through which every JSON exchange of the services library passes. No I/O,
// no shared state, no Windows headers (they also build natively for the sanitizer and fuzz runs).
// Failures throw std::runtime_error whose what() is one snake-case code; exceptions of the JSON
// library pass through unchanged.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrake::services::protocol {

// Hashed together with random bytes to make the device id.
inline constexpr std::string_view DeviceNamespace = "wendrake.windows.device.v1:";

// RFC 4648 with the standard alphabet and padding, no line breaks.
std::string base64(void const* data, uint64_t size);

// Canonical base64 only, decoding to at most `maximum` bytes.
std::vector<uint8_t> unbase64(std::string const& text, uint64_t maximum);

// One JSON object of 1 to `maximum` bytes, no comments, no trailing text, no key twice in one object.
nlohmann::json parse(std::string const& text, uint64_t maximum);

// Strict UTF-8 (RFC 3629) decoded into code points; U+0000 is accepted.
std::vector<char32_t> scalars(std::string const& text);

// A cloud request text: 1 to 2000 code points, no U+0000, not blank.
void validate_text(std::string const& text);

// The pieces between paragraph separators (CR LF, CR, LF, U+2028, U+2029); never empty.
std::vector<std::string> paragraphs(std::string const& text);

// Empty, or every code point in the blank set.
bool blank(std::string const& text);

// A translation answer checked paragraph by paragraph against the source and joined with LF.
std::string translation(nlohmann::json const& reply, std::string const& source);

// The exact bytes that the device key signs for one cloud request.
std::string signing_bytes(std::string const& path, int64_t timestamp, std::string const& nonce,
                          std::string const& digest);

}  // namespace wendrake::services::protocol
