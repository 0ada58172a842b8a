#pragma once
// TEMPORARY stand-in until the learning channel lands on main; drops every packet.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
namespace wendrake::ime {
inline std::atomic<uint64_t> packetGeneration{0};
inline std::string Packet(std::string_view, std::string_view, uint64_t, std::string_view, int32_t, int32_t) { return {}; }
inline std::string NewStreamId() { return std::string(32, 'a'); }
class LearningChannel {
 public:
  void send(std::string) noexcept {}
};
}  // namespace wendrake::ime
