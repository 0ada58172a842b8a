#include "ime/learning_channel.h"

#include <windows.h>
#include <objbase.h>

#include <charconv>
#include <utility>

#include "common/hex.h"
#include "common/token.h"
#include "common/utf8.h"
#include "ime/handles.h"
#include "ime/module.h"

namespace wendrake::ime {

std::atomic<uint64_t> packetGeneration{0};

namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxPacket = 32768;
constexpr DWORD kBusyWaitMs = 30;
constexpr DWORD kWriteLimitMs = 120;
constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\WendrakeLearning-";

bool IsStream(std::string_view stream) { return common::is_lower_hex(stream, 32); }

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char digits[24];
  auto const result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// "\\.\pipe\WendrakeLearning-" and the user's SID string, the companion's pipe; empty on failure.
std::wstring OwnPipeName() {
  try {
    std::wstring const sid = common::current_user_sid();
    if (sid.empty()) return {};
    return kPipePrefix + sid;
  } catch (...) {
    return {};
  }
}

// Whether the process serving the pipe may receive our packets: it runs as our own user (or as
// `seams.ownSid`), its token's integrity level is not below our own, and it is not an AppContainer.
// A sandboxed process of the user (low integrity, or in an AppContainer) can create the pipe first
// while no companion serves it, and a medium-integrity client can still open that pipe.
bool ServerIsTrusted(HANDLE pipe, detail::ChannelSeams const& seams) {
  ULONG serverId = 0;
  if (!GetNamedPipeServerProcessId(pipe, &serverId) || serverId == 0) return false;
  KernelHandle server{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId)};
  if (!server) return false;
  KernelHandle serverToken;
  KernelHandle ownToken;
  if (!OpenProcessToken(server.get(), TOKEN_QUERY, serverToken.put())) return false;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, ownToken.put())) return false;
  auto serverUser = common::token_user(serverToken.get());
  auto ownUser = common::token_user(ownToken.get());
  if (serverUser.empty() || ownUser.empty()) return false;
  PSID const own =
      seams.ownSid.empty() ? common::token_user_sid(ownUser) : const_cast<unsigned char*>(seams.ownSid.data());
  if (!EqualSid(common::token_user_sid(serverUser), own)) return false;

  std::optional<DWORD> const ownIntegrity = common::token_integrity_level(ownToken.get());
  std::optional<DWORD> const serverIntegrity =
      seams.serverIntegrity ? std::optional<DWORD>(*seams.serverIntegrity)
                            : common::token_integrity_level(serverToken.get());
  if (!ownIntegrity || !serverIntegrity || *serverIntegrity < *ownIntegrity) return false;
  std::optional<bool> const appContainer =
      seams.serverAppContainer ? seams.serverAppContainer : common::token_is_app_container(serverToken.get());
  return appContainer.has_value() && !*appContainer;
}

// One connection, one message, close. Every failure loses the packet.
void Deliver(std::wstring const& pipeName, std::string const& packet, detail::ChannelSeams const& seams) {
  if (pipeName.empty() || packet.empty() || packet.size() > kMaxPacket) return;
  // Identification only: the companion may learn who we are, never act as us.
  DWORD const flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  auto open = [&] { return CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr); };
  FileHandle pipe{open()};
  if (!pipe) {
    if (GetLastError() != ERROR_PIPE_BUSY) return;
    if (!WaitNamedPipeW(pipeName.c_str(), kBusyWaitMs)) return;
    pipe.reset(open());
    if (!pipe) return;
  }
  if (!ServerIsTrusted(pipe.get(), seams)) return;

  EventHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!done) return;
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  DWORD written = 0;
  if (WriteFile(pipe.get(), packet.data(), static_cast<DWORD>(packet.size()), nullptr, &overlapped)) return;
  if (GetLastError() != ERROR_IO_PENDING) return;
  if (WaitForSingleObject(done.get(), kWriteLimitMs) == WAIT_OBJECT_0) {
    GetOverlappedResult(pipe.get(), &overlapped, &written, FALSE);
    return;
  }
  // The write must really have ended before its buffer and event go away.
  CancelIoEx(pipe.get(), &overlapped);
  GetOverlappedResult(pipe.get(), &overlapped, &written, TRUE);
}

}  // namespace

std::string EscapeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    auto const byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x01 && byte <= 0x1F) {
      out += "\\u00";
      common::append_lower_hex(out, &byte, 1);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Packet(std::string_view type, std::string_view stream, uint64_t generation, std::string_view text,
                   int32_t x, int32_t y) {
  try {
    if (type != "reset" && type != "preedit" && type != "sentence") return {};
    if (!IsStream(stream)) return {};
    if (!text.empty() && !common::is_strict_utf8(text)) return {};
    if (text.size() > kMaxText) return {};
    if (type == "reset" && !text.empty()) return {};

    std::string out;
    out.reserve(128 + text.size() * 2);
    out += R"({"v":2,"type":")";
    out += type;
    out += R"(","stream":")";
    out += stream;
    out += R"(","generation":)";
    AppendNumber(out, generation);
    out += R"(,"text":")";
    out += EscapeJson(text);
    out += R"(","x":)";
    AppendNumber(out, x);
    out += R"(,"y":)";
    AppendNumber(out, y);
    out += '}';
    if (out.size() > kMaxPacket) return {};
    return out;
  } catch (...) {
    return {};
  }
}

std::string NewStreamId() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return {};
  static_assert(sizeof guid == 16);
  return common::lower_hex(&guid, sizeof guid);  // memory order: Data1-3 little-endian, then Data4
}

LearningChannel::LearningChannel() { start(); }

LearningChannel::LearningChannel(detail::ChannelSeams replaced) : seams(std::move(replaced)) { start(); }

void LearningChannel::start() noexcept {
  g_workers.fetch_add(1);
  try {
    worker = std::thread([this] { work(); });
  } catch (...) {
    g_workers.fetch_sub(1);  // no worker: every send drops its packet
  }
}

LearningChannel::~LearningChannel() {
  {
    std::lock_guard lock(mutex);
    stop = true;
    pending.clear();
  }
  wake.notify_one();
  if (worker.joinable()) worker.join();
}

void LearningChannel::send(std::string packet) noexcept {
  if (packet.empty() || packet.size() > kMaxPacket) return;
  try {
    if (seams.onSend) seams.onSend(packet);
    std::lock_guard lock(mutex);
    if (stop || !worker.joinable()) return;
    pending.clear();
    pending.push_back(std::move(packet));
  } catch (...) {
    return;
  }
  wake.notify_one();
}

void LearningChannel::work() noexcept {
  try {
    std::wstring const pipeName = seams.pipeName.empty() ? OwnPipeName() : seams.pipeName;
    if (seams.onStart) seams.onStart();
    for (;;) {
      std::string packet;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop || !pending.empty(); });
        if (stop) break;
        packet = std::move(pending.back());
        pending.clear();
      }
      try {
        Deliver(pipeName, packet, seams);
      } catch (...) {
        // allocation failure inside one delivery: that packet is lost
      }
      if (seams.onHandled) seams.onHandled();
    }
  } catch (...) {
  }
  g_workers.fetch_sub(1);
}

}  // namespace wendrake::ime
