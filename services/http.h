#pragma once

// What the services library's two HTTPS clients share, the cloud request path and the release
// download: how a response's headers are read.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wendrake::services::detail {

// A Content-Length header's text: 1 to 19 decimal digits that fit in 64 bits, else nothing.
std::optional<uint64_t> contentLength(std::wstring const& text);

enum class LengthHeader { Absent, Declared, Unusable };

// The response's Content-Length, read as text (the 32-bit numeric query would take 4294967296 + n
// for n, and Wine refuses the 64-bit one). Declared sets `length`; Absent when the response has none;
// Unusable when the query fails otherwise or the text is no such number.
LengthHeader responseContentLength(HINTERNET request, uint64_t& length) noexcept;

}  // namespace wendrake::services::detail
