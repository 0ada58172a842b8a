// The cloud request path: the signed envelope, the HTTPS transport and the service's error replies.
#include "services/cloud.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "build_config.h"
#include "common/handles.h"
#include "common/hex.h"
#include "common/text.h"
#include "services/http.h"
#include "services/winhttp_handle.h"
#include "services/client_impl.h"
#include "services/protocol.h"
#include "services/failure.h"

namespace wendrake::services {
namespace detail {
namespace {

// The one overall deadline of a call, on the tick counter so that clock changes do not move it.
class Deadline {
 public:
  Deadline() : start_(GetTickCount64()) {}

  // Milliseconds left; a passed deadline is a network failure.
  uint32_t left() const {
    uint64_t const elapsed = GetTickCount64() - start_;
    if (elapsed > kDeadlineMs - 1) networkFailure();
    return static_cast<uint32_t>(kDeadlineMs - elapsed);
  }

  // Checks the deadline and bounds the next phase by what is left of it.
  void arm(HINTERNET request) const {
    uint32_t const remaining = left();
    int const connect = static_cast<int>(std::min(remaining, kConnectTimeoutMs));
    int const transfer = static_cast<int>(std::min(remaining, kTransferTimeoutMs));
    if (!WinHttpSetTimeouts(request, connect, connect, transfer, transfer)) networkFailure();
    // Wine applies the receive time-out to the body only, not to the wait for the response headers;
    // this option bounds that wait too (on Windows it only repeats the receive time-out).
    DWORD headerWait = static_cast<DWORD>(transfer);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWait, sizeof headerWait)) {
      networkFailure();
    }
  }

 private:
  uint64_t start_;
};

std::wstring wideAscii(char const* text) {
  std::wstring out;
  for (; *text; ++text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
  return out;
}

}  // namespace

void requireCurrent(std::function<bool()> const& stillWanted) {
  bool wanted = false;
  try {
    wanted = stillWanted && stillWanted();
  } catch (...) {
    wanted = false;
  }
  if (!wanted) throw Failure(kNotWantedMessage);
}

std::string compact(nlohmann::json const& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

namespace {

// The status and the declared length of a response whose headers passed the checks.
struct Head {
  DWORD status = 0;
  std::optional<uint64_t> length;
};

// Set-up: the request on the service host, with its options.
HttpsRequest openLearningRequest(std::string const& path) {
  std::optional<HttpsRequest> opened = openHttpsRequest(kUserAgent, wideAscii(kServiceHost), kServicePort, L"POST",
                                                       std::wstring(kPathPrefix) + wideAscii(path.c_str()));
  if (!opened) networkFailure();
  return std::move(*opened);
}

// Send: the headers alone, then the body only if the caller still wants it; then the response's
// headers arrive.
void sendEnvelope(HINTERNET request, Deadline const& deadline, std::string const& bytes,
                  std::function<bool()> const& stillWanted) {
  deadline.arm(request);
  if (!WinHttpSendRequest(request, L"Content-Type: application/json\r\nAccept: application/json\r\n",
                          static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(bytes.size()), 0)) {
    networkFailure();
  }
  deadline.arm(request);
  requireCurrent(stillWanted);
  DWORD written = 0;
  if (!WinHttpWriteData(request, bytes.data(), static_cast<DWORD>(bytes.size()), &written) ||
      written != bytes.size()) {
    networkFailure();
  }
  deadline.left();

  deadline.arm(request);
  if (!WinHttpReceiveResponse(request, nullptr)) networkFailure();
  deadline.left();
}

// Headers: the status (a redirect is refused), the declared length and the media type.
Head readHead(HINTERNET request) {
  Head head;
  DWORD size = sizeof head.status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &head.status, &size, WINHTTP_NO_HEADER_INDEX)) {
    networkFailure();
  }
  if (head.status >= 300 && head.status <= 399) throw Failure(kRedirectMessage);

  uint64_t declared = 0;
  LengthHeader const length = responseContentLength(request, declared);
  if (length == LengthHeader::Unusable) networkFailure();
  if (length == LengthHeader::Declared) {
    if (declared > kMaxReply) throw Failure(kReplyTooLargeMessage);
    head.length = declared;
  }

  std::array<wchar_t, 128> type{};  // 256 bytes
  size = sizeof type;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, type.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    networkFailure();
  }
  std::wstring mediaType(type.data(), std::min<size_t>(size / sizeof(wchar_t), type.size()));
  for (wchar_t& c : mediaType) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  std::wstring const json = L"application/json";
  if (mediaType != json && !(mediaType.starts_with(json) && mediaType.size() > json.size() &&
                             mediaType[json.size()] == L';')) {
    throw Failure(kMediaTypeMessage);
  }
  return head;
}

// Body: read in pieces within the limit, held against a non-zero declared length, and parsed.
nlohmann::json readReply(HINTERNET request, Deadline const& deadline, std::optional<uint64_t> declared) {
  std::string reply;
  std::array<char, kReadPiece> piece;
  for (;;) {
    deadline.arm(request);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) networkFailure();
    deadline.left();
    if (available == 0) break;
    if (available > kMaxReply - reply.size()) throw Failure(kReplyTooLargeMessage);
    deadline.arm(request);
    DWORD read = 0;
    if (!WinHttpReadData(request, piece.data(), std::min<DWORD>(available, kReadPiece), &read)) networkFailure();
    deadline.left();
    if (read == 0) break;
    reply.append(piece.data(), read);
  }
  if (declared && *declared != 0 && *declared != reply.size()) networkFailure();
  try {
    return protocol::parse(reply, kMaxReply);
  } catch (...) {
    throw Failure(kReplyInvalidMessage);
  }
}

}  // namespace

Reply post(std::string const& path, nlohmann::json const& body, std::function<bool()> const& stillWanted) {
  if (path != kLearningPath) networkFailure();
  requireCurrent(stillWanted);
  if (!body.is_object()) throw std::runtime_error("json_object_required");
  std::string const bytes = compact(body);
  if (bytes.size() > kMaxEnvelope) throw Failure(kTooLargeMessage);

  Deadline const deadline;
  HttpsRequest const opened = openLearningRequest(path);
  sendEnvelope(opened.request.get(), deadline, bytes, stillWanted);
  Head const head = readHead(opened.request.get());
  Reply result;
  result.status = head.status;
  result.body = readReply(opened.request.get(), deadline, head.length);
  return result;
}

std::wstring cloudError(Reply const& reply) noexcept {
  std::string code;
  if (reply.body.is_object()) {
    auto const member = reply.body.find("error");
    if (member != reply.body.end() && member->is_string()) code = member->get_ref<std::string const&>();
  }
  if (code == "rate_limited" || code == "busy" || code == "request_in_progress") return kBusyMessage;
  if (code == "service_budget_exhausted" || code == "cloud_not_configured") return kUnavailableMessage;
  if (code == "invalid_device_proof" || code == "replayed_request") return kProofMessage;
  return kNotCompletedMessage;
}

}  // namespace detail

detail::Reply Client::Impl::cloudRequest(std::string const& path, nlohmann::json const& payload,
                                         std::function<bool()> const& stillWanted) {
  ensureKey();
  return detail::post(path, envelope(path, payload), stillWanted);
}

nlohmann::json Client::Impl::envelope(std::string const& path, nlohmann::json const& payload) {
  if (!keyLoaded) detail::storageFailure();  // never sign with the zeroed seed
  if (!payload.is_object()) throw std::runtime_error("json_object_required");
  std::string const bytes = detail::compact(payload);
  if (bytes.size() > detail::kMaxPayload) throw detail::Failure(detail::kTooLargeMessage);

  sodium.require();
  std::array<uint8_t, 32> hash{};
  if (sodium.crypto_hash_sha256(hash.data(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()) != 0) {
    detail::networkFailure();
  }
  std::string const digest = common::lower_hex(hash.data(), hash.size());

  using namespace std::chrono;
  int64_t const timestamp =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
  std::string const nonce = sodium.nonce();
  std::array<uint8_t, 64> const signature =
      sodium.sign(protocol::signing_bytes(path, timestamp, nonce, digest), seed);

  nlohmann::json result = nlohmann::json::object();
  result["nonce"] = nonce;
  result["payload"] = protocol::base64(bytes.data(), bytes.size());
  result["signature"] = protocol::base64(signature.data(), signature.size());
  result["timestamp"] = timestamp;
  return result;
}

std::string utf8(std::wstring const& text) {
  if (text.size() > 65536) throw detail::Failure(L"文字过长。");
  std::optional<std::string> converted = common::wide_to_utf8(text);
  if (!converted) throw detail::Failure(L"文字编码无效。");
  return std::move(*converted);
}

std::wstring wide(std::string const& text) {
  std::optional<std::wstring> converted = common::utf8_to_wide(text);
  if (!converted) throw detail::Failure(L"服务返回的文字编码无效。");
  return std::move(*converted);
}

}  // namespace wendrake::services
