#pragma once

// Internal to the services library and its diagnostic tools: the library's exception, which carries
// one message for the user, and the fixed messages of its failures.

#include <exception>
#include <string>
#include <utility>

namespace wendrake::services::detail {

inline constexpr wchar_t kStorageMessage[] = L"本机安全资料无法读取或保存，原文件已保留，请联系支持。";
inline constexpr wchar_t kNetworkMessage[] = L"无法安全连接服务，请检查网络或系统时间后手动重试。";
inline constexpr wchar_t kSodiumMessage[] = L"缺少可信的安全组件，请使用包含 libsodium.dll 的完整安装包。";
// Start-up failures that are not a Failure of their own (a parse or library exception).
inline constexpr wchar_t kVerificationMessage[] = L"本机安全资料校验失败，原文件已保留，请联系支持。";

// The services library's exception: one message for the user. Callers read `message`, never what().
class Failure : public std::exception {
 public:
  explicit Failure(std::wstring text) : message(std::move(text)) {}
  std::wstring message;
};

[[noreturn]] void storageFailure();
[[noreturn]] void networkFailure();

}  // namespace wendrake::services::detail
