// The learning packet and the client side of the per-user learning pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wendrake::ime {

// Process-wide packet sequence, shared by every text service of the process.
// The first packet takes 1 (`++packetGeneration`).
extern std::atomic<uint64_t> packetGeneration;

// JSON string escaping for the packet's text, byte by byte: only `"`, `\` and
// 0x01-0x1F are escaped; everything else, multi-byte sequences included, is copied.
std::string EscapeJson(std::string_view text);

// The exact bytes of one version-2 learning packet, or an empty string when refused.
std::string Packet(std::string_view type, std::string_view stream, uint64_t generation, std::string_view text,
                   int32_t x, int32_t y);

// 32 lower-case hexadecimal characters from a new GUID, or empty when none can be made.
std::string NewStreamId();

namespace detail {

// Replacements that only tests use, through LearningChannel's seam constructor. Under Wine every
// process runs with one token, so the server check's view of the other side is replaced here.
struct ChannelSeams {
  std::wstring pipeName;              // used instead of the per-user name when not empty
  std::vector<unsigned char> ownSid;  // used instead of the own user SID in the server check
  // Used instead of what the server check reads from the server's token, when set: its integrity
  // level (the SECURITY_MANDATORY_*_RID of its label) and whether it is an AppContainer token.
  std::optional<uint32_t> serverIntegrity;
  std::optional<bool> serverAppContainer;
  std::function<void()> onStart;      // runs on the worker before it first waits
  std::function<void()> onHandled;    // runs on the worker after each packet it took
  // Sees every packet handed to `send`, on the sender's thread, before a newer one can replace it.
  std::function<void(std::string const&)> onSend;
};

}  // namespace detail

// Delivers the newest packet of one text service to the companion on its own thread.
// Fire and forget: every failure loses the packet; `send` never blocks on the pipe.
class LearningChannel {
 public:
  // Starts the worker; a thread that cannot start leaves a channel that drops every packet. Its queue
  // allocates, so it may throw std::bad_alloc, which the activation that makes it catches.
  LearningChannel();
  // The pipe, the server check's inputs and the worker's hooks replaced. Only the tests call it; it
  // is part of the shipped library all the same, where nothing constructs a channel this way.
  explicit LearningChannel(detail::ChannelSeams seams);
  ~LearningChannel();

  LearningChannel(LearningChannel const&) = delete;
  LearningChannel& operator=(LearningChannel const&) = delete;

  void send(std::string packet) noexcept;

 private:
  void start() noexcept;
  void work() noexcept;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> pending;
  bool stop = false;
  std::thread worker;
  detail::ChannelSeams seams;
};

}  // namespace wendrake::ime
