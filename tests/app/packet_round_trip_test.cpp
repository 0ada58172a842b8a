// What the input method writes, the companion reads back field for field.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/learning.h"
#include "ime/learning_channel.h"

namespace wendrake::app {
namespace {

constexpr char kStream[] = "00112233445566778899aabbccddeeff";

std::string EveryEscapedByte() {
  std::string text = "\"\\";
  for (char c = 0x01; c < 0x20; ++c) text += c;
  return text + "\x7F/";
}

TEST(PacketRoundTrip, ParsesBackTheFieldsThatWereSent) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  struct Case {
    char const* name;
    char const* type;
    InputType parsed;
    uint64_t generation;
    std::string text;
    int32_t x;
    int32_t y;
  } const cases[] = {
      {"Chinese", "sentence", InputType::Sentence, 1, "\xE4\xBD\xA0\xE5\xA5\xBD", 640, 480},
      {"every escape", "sentence", InputType::Sentence, 2, EveryEscapedByte(), -1, -1},
      {"four-byte character", "preedit", InputType::Preedit, 3, "a\xF0\x9F\x98\x80", 0, 0},
      {"4096 bytes", "sentence", InputType::Sentence, 4, std::string(4096, 'x'), 1, 2},
      {"4096 escaped bytes", "sentence", InputType::Sentence, 5, std::string(4096, '\x01'), 1, 2},
      {"empty preedit", "preedit", InputType::Preedit, 6, "", 3, 4},
      {"reset", "reset", InputType::Reset, 7, "", 5, 6},
      {"generation 0, coordinates at their least", "sentence", InputType::Sentence, 0, "a", kMin, kMin},
      {"last generation, coordinates at their most", "sentence", InputType::Sentence, kLast, "a", kMax, kMax},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const packet = ime::Packet(c.type, kStream, c.generation, c.text, c.x, c.y);
    ASSERT_FALSE(packet.empty());
    InputMessage message;
    std::string error;
    ASSERT_TRUE(ParseInputMessage(packet, message, &error)) << error;
    EXPECT_EQ(message.type, c.parsed);
    EXPECT_EQ(message.generation, c.generation);
    EXPECT_EQ(message.stream, kStream);
    EXPECT_EQ(message.text, c.text);
    EXPECT_EQ(message.x, c.x);
    EXPECT_EQ(message.y, c.y);
  }
}

}  // namespace
}  // namespace wendrake::app
