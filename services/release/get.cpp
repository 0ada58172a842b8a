// The release manager's one network operation: an HTTPS GET from the download host's "/windows/"
// folder, bounded in size and time, stoppable, and in file mode streamed through SHA-256.
#include "services/release/detail.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "build_config.h"
#include "common/hex.h"
#include "services/http.h"
#include "services/winhttp_handle.h"

namespace wendrake::services::release::detail {
namespace {

constexpr wchar_t kUserAgent[] = L"WendrakeWindowsRelease/1";
constexpr INTERNET_PORT kDownloadPort = 443;
constexpr int kTimeoutMs = 5000;
constexpr DWORD kHeaderLimit = 8192;
constexpr DWORD kReadBlock = 65536;

std::string prefix() { return std::string("https://") + kCosHost + "/windows/"; }

}  // namespace

std::string get(std::string const& url, uint64_t maximum, std::atomic<bool>& stop, std::filesystem::path const& file,
                std::string const& sha256, uint64_t deadlineMs) {
  std::string const root = prefix();
  if (url.compare(0, root.size(), root) != 0) fail();
  if (url.find_first_of("#%?@\\", root.size()) != std::string::npos) fail();
  bool const fileMode = !file.empty();
  ULONGLONG const start = GetTickCount64();
  auto const halted = [&] { return stop.load() || GetTickCount64() - start >= deadlineMs; };

  InternetHandle session(
      WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) fail();
  InternetHandle connection(WinHttpConnect(session.get(), wide(kCosHost).c_str(), kDownloadPort, 0));
  if (!connection) fail();
  std::wstring const path = wide(url.substr(root.size() - std::strlen("/windows/")));
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) fail();
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  DWORD headerLimit = kHeaderLimit;
  // Wine bounds the wait for the headers only by this option, not by the receive time-out.
  DWORD headerWait = kTimeoutMs;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
      !WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit) ||
      !WinHttpSetTimeouts(request.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs) ||
      !WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWait, sizeof headerWait)) {
    fail();
  }

  if (halted()) fail();
  if (!WinHttpSendRequest(request.get(), L"Cache-Control: no-cache\r\nAccept-Encoding: identity\r\n",
                          static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr) || halted()) {
    fail();
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail();
  }
  if (status == 404 && !fileMode) throw Failure(true);
  if (status != 200) fail();

  std::optional<uint64_t> declared;
  uint64_t length = 0;
  switch (services::detail::responseContentLength(request.get(), length)) {
    case services::detail::LengthHeader::Absent: break;
    case services::detail::LengthHeader::Declared:
      if (length > maximum || (fileMode && length != maximum)) fail();
      declared = length;
      break;
    case services::detail::LengthHeader::Unusable: fail();
  }

  File output;
  if (fileMode) {
    output.reset(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) fail();
  }

  Hash hash;  // both modes prepare it; only file mode feeds it
  std::string body;
  std::vector<char> buffer(kReadBlock);
  uint64_t total = 0;
  for (;;) {
    if (halted()) fail();
    // Wine's read waits until the whole block has come; asking only for what has arrived keeps a
    // slow body within reach of the stop flag and the deadline.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available) || halted()) fail();
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), std::min(available, kReadBlock), &read) || halted()) fail();
    if (read == 0) break;
    if (read > maximum - total) fail();
    total += read;
    if (fileMode) {
      DWORD written = 0;
      if (!WriteFile(output.get(), buffer.data(), read, &written, nullptr) || written != read) fail();
      hash.add(buffer.data(), read);
    } else {
      body.append(buffer.data(), read);
    }
  }
  if (declared && total != *declared) fail();

  if (fileMode) {
    if (total != maximum || hash.hex() != sha256 || !FlushFileBuffers(output.get())) fail();
  }
  return body;
}

}  // namespace wendrake::services::release::detail
