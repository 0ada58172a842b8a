#pragma once

// Internal to the services library: the cloud request path (signed envelope, HTTPS transport with one
// deadline and strict reply limits, error replies) and the text conversions of the cloud client.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace wendrake::services {

namespace detail {

inline constexpr char kLearningPath[] = "/v1/learning";
inline constexpr wchar_t kPathPrefix[] = L"/wendrake-cloud";
inline constexpr wchar_t kUserAgent[] = L"WendrakeWindows/1";
inline constexpr unsigned short kServicePort = 8443;

inline constexpr size_t kMaxPayload = 18000;
inline constexpr size_t kMaxEnvelope = 24576;
inline constexpr size_t kMaxReply = 32768;
inline constexpr size_t kReadPiece = 4096;
inline constexpr uint64_t kDeadlineMs = 30000;
inline constexpr uint32_t kConnectTimeoutMs = 5000;
inline constexpr uint32_t kTransferTimeoutMs = 10000;

inline constexpr wchar_t kNotWantedMessage[] = L"本轮输入已结束或云端已关闭，本次内容未发送。";
inline constexpr wchar_t kTooLargeMessage[] = L"请求过大，未发送。";
inline constexpr wchar_t kRedirectMessage[] = L"服务地址发生跳转，安全检查已阻止此请求。";
inline constexpr wchar_t kReplyTooLargeMessage[] = L"服务响应过大。";
inline constexpr wchar_t kMediaTypeMessage[] = L"服务响应格式无效。";
inline constexpr wchar_t kReplyInvalidMessage[] = L"服务响应校验失败。";
inline constexpr wchar_t kBusyMessage[] = L"云端暂时繁忙，请稍后手动重试。";
inline constexpr wchar_t kUnavailableMessage[] = L"云端服务暂不可用，请稍后重试。";
inline constexpr wchar_t kProofMessage[] = L"云端请求验证失败，请检查系统时间或联系支持。";
inline constexpr wchar_t kNotCompletedMessage[] = L"云端请求未完成，请稍后手动重试。";

// One reply of the service: its status and its body, always an object.
struct Reply {
  uint32_t status = 0;
  nlohmann::json body;
};

// Returns when the predicate is set and answers true; otherwise (also when it throws) throws the
// Failure that says nothing was sent.
void requireCurrent(std::function<bool()> const& stillWanted);

// Sends one envelope to the service path and returns the checked reply; throws Failure or
// std::runtime_error.
Reply post(std::string const& path, nlohmann::json const& body, std::function<bool()> const& stillWanted);

// The user message for a reply whose status is not 200. Never throws.
std::wstring cloudError(Reply const& reply) noexcept;

// Compact JSON with raw UTF-8; invalid UTF-8 throws the JSON library's exception.
std::string compact(nlohmann::json const& value);

}  // namespace detail

// Strict conversions of the cloud client; failures are Failures with the user's message.
std::string utf8(std::wstring const& text);
std::wstring wide(std::string const& text);

}  // namespace wendrake::services
