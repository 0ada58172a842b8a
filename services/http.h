#pragma once

// What the services library's two HTTPS clients share, the cloud request path and the release
// download: the set-up of a request and how a response's headers are read.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "services/winhttp_handle.h"

namespace wendrake::services::detail {

inline constexpr DWORD kMaxResponseHeaders = 8192;

// One request's session, connection and request handles, closed in reverse.
struct HttpsRequest {
  InternetHandle session;
  InternetHandle connection;
  InternetHandle request;
};

// The set-up that both clients share: a synchronous session with `agent` through the automatic proxy,
// a connection to `host` on `port`, and a `verb` request for `path` over TLS, with cookies, redirects
// and authentication disabled and the response headers limited to kMaxResponseHeaders. Certificate
// checking stays at the system's defaults. Nothing on any failure, so that each caller reports its own.
std::optional<HttpsRequest> openHttpsRequest(wchar_t const* agent, std::wstring const& host, INTERNET_PORT port,
                                             wchar_t const* verb, std::wstring const& path);

// A Content-Length header's text: 1 to 19 decimal digits that fit in 64 bits, else nothing.
std::optional<uint64_t> contentLength(std::wstring const& text);

enum class LengthHeader { Absent, Declared, Unusable };

// The response's Content-Length, read as text (the 32-bit numeric query would take 4294967296 + n
// for n, and Wine refuses the 64-bit one). Declared sets `length`; Absent when the response has none;
// Unusable when the query fails otherwise or the text is no such number.
LengthHeader responseContentLength(HINTERNET request, uint64_t& length) noexcept;

}  // namespace wendrake::services::detail
