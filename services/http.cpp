#include "services/http.h"

#include <limits>

namespace wendrake::services::detail {

std::optional<uint64_t> contentLength(std::wstring const& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t const c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    uint64_t const digit = static_cast<uint64_t>(c - L'0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<HttpsRequest> openHttpsRequest(wchar_t const* agent, std::wstring const& host, INTERNET_PORT port,
                                             wchar_t const* verb, std::wstring const& path) {
  HttpsRequest opened;
  opened.session.reset(
      WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!opened.session) return std::nullopt;
  opened.connection.reset(WinHttpConnect(opened.session.get(), host.c_str(), port, 0));
  if (!opened.connection) return std::nullopt;
  opened.request.reset(WinHttpOpenRequest(opened.connection.get(), verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!opened.request) return std::nullopt;
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  DWORD headerLimit = kMaxResponseHeaders;
  if (!WinHttpSetOption(opened.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !WinHttpSetOption(opened.request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit,
                        sizeof headerLimit)) {
    return std::nullopt;
  }
  return opened;
}

LengthHeader responseContentLength(HINTERNET request, uint64_t& length) noexcept {
  wchar_t text[32]{};
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND ? LengthHeader::Absent : LengthHeader::Unusable;
  }
  std::optional<uint64_t> const value = contentLength(std::wstring(text, size / sizeof(wchar_t)));
  if (!value) return LengthHeader::Unusable;
  length = *value;
  return LengthHeader::Declared;
}

}  // namespace wendrake::services::detail
