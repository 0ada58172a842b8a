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
constexpr DWORD kReadBlock = 65536;

std::string prefix() { return std::string("https://") + kCosHost + "/windows/"; }

// Address: below the download host's "/windows/" folder, with none of the characters that could make
// the host read another path than the one checked.
void checkAddress(std::string const& url) {
  std::string const root = prefix();
  if (url.compare(0, root.size(), root) != 0) fail();
  if (url.find_first_of("#%?@\\", root.size()) != std::string::npos) fail();
}

// Set-up: the GET request for the url's path on the download host, with its time-outs.
services::detail::HttpsRequest openDownload(std::string const& url) {
  std::string const root = prefix();
  std::optional<services::detail::HttpsRequest> opened = services::detail::openHttpsRequest(
      kUserAgent, wide(kCosHost), kDownloadPort, L"GET", wide(url.substr(root.size() - std::strlen("/windows/"))));
  if (!opened) fail();
  HINTERNET const request = opened->request.get();
  // Wine bounds the wait for the headers only by this option, not by the receive time-out.
  DWORD headerWait = kTimeoutMs;
  if (!WinHttpSetTimeouts(request, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs) ||
      !WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWait, sizeof headerWait)) {
    fail();
  }
  return std::move(*opened);
}

// Headers: only 200 goes on (404 is "unpublished" for a document); the declared length, when there is
// one, must fit the maximum, and for a package be exactly its size.
std::optional<uint64_t> readHead(HINTERNET request, uint64_t maximum, bool fileMode) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail();
  }
  if (status == 404 && !fileMode) throw Failure(true);
  if (status != 200) fail();

  uint64_t length = 0;
  switch (services::detail::responseContentLength(request, length)) {
    case services::detail::LengthHeader::Absent: return std::nullopt;
    case services::detail::LengthHeader::Declared:
      if (length > maximum || (fileMode && length != maximum)) fail();
      return length;
    case services::detail::LengthHeader::Unusable: break;
  }
  fail();
}

// Body: blocks of what has arrived, each handed to `take`, at most `maximum` bytes in all, within
// reach of the stop flag and the deadline (`halted`). The number of bytes read.
template <typename Take, typename Halted>
uint64_t readBody(HINTERNET request, uint64_t maximum, Halted const& halted, Take const& take) {
  std::vector<char> buffer(kReadBlock);
  uint64_t total = 0;
  for (;;) {
    if (halted()) fail();
    // Wine's read waits until the whole block has come; asking only for what has arrived keeps a
    // slow body within reach of the stop flag and the deadline.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available) || halted()) fail();
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.data(), std::min(available, kReadBlock), &read) || halted()) fail();
    if (read == 0) return total;
    if (read > maximum - total) fail();
    total += read;
    take(buffer.data(), read);
  }
}

}  // namespace

std::string get(std::string const& url, uint64_t maximum, std::atomic<bool>& stop, std::filesystem::path const& file,
                std::string const& sha256, uint64_t deadlineMs) {
  checkAddress(url);
  bool const fileMode = !file.empty();
  ULONGLONG const start = GetTickCount64();
  auto const halted = [&] { return stop.load() || GetTickCount64() - start >= deadlineMs; };

  services::detail::HttpsRequest const opened = openDownload(url);
  HINTERNET const request = opened.request.get();
  if (halted()) fail();
  if (!WinHttpSendRequest(request, L"Cache-Control: no-cache\r\nAccept-Encoding: identity\r\n",
                          static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr) || halted()) {
    fail();
  }
  std::optional<uint64_t> const declared = readHead(request, maximum, fileMode);

  File output;
  if (fileMode) {
    // An existing file is never overwritten.
    output.reset(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) fail();
  }
  Hash hash;  // both modes prepare it; only file mode feeds it
  std::string body;
  uint64_t const total = readBody(request, maximum, halted, [&](char const* data, DWORD size) {
    if (!fileMode) {
      body.append(data, size);
      return;
    }
    DWORD written = 0;
    if (!WriteFile(output.get(), data, size, &written, nullptr) || written != size) fail();
    hash.add(data, size);
  });
  if (declared && total != *declared) fail();

  if (fileMode) {
    if (total != maximum || hash.hex() != sha256 || !FlushFileBuffers(output.get())) fail();
  }
  return body;
}

}  // namespace wendrake::services::release::detail
