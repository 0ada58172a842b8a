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
