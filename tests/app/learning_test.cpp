// The packet parser and the learning state, by table. Built for Windows (run under Wine) and natively
// with sanitizers.
#include "app/learning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace wendrake::app {
namespace {

// Both stream ids are 32 lowercase hex digits, the form the parser accepts; the refusal cases use
// 31 characters and upper case.
constexpr char kStream[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherStream[] = "fedcba9876543210fedcba9876543210";

// A packet as the input method writes it, with the members given as raw JSON values.
std::string Object(std::string const& type, std::string const& text, std::string const& generation = "7",
                   std::string const& x = "12", std::string const& y = "34", std::string const& version = "2",
                   std::string const& stream = std::string("\"") + kStream + "\"") {
  // Members are joined in one fixed order with no spaces, and every argument is spliced in as raw
  // JSON. String values therefore carry their own quotes, as in Object("\"reset\"", "\"\""), and
  // the default stream wraps kStream in quotes.
  return "{\"v\":" + version + ",\"type\":" + type + ",\"stream\":" + stream + ",\"generation\":" + generation +
         ",\"text\":" + text + ",\"x\":" + x + ",\"y\":" + y + "}";
}
std::string Sentence(std::string const& text) { return Object("\"sentence\"", "\"" + text + "\""); }

// The stream is not part of the expectation because every accepted case uses kStream, which the
// loop checks directly.
struct Parsed {
  InputType type;
  uint64_t generation;
  std::string text;
  int32_t x;
  int32_t y;
};

TEST(ParseInputMessage, ReadsThePacketInAnyLayout) {
  std::string const hello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
  std::string const grin = "\xF0\x9F\x98\x80";            // U+1F600
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    char const* name;
    std::string data;
    Parsed expected;
  } const cases[] = {
      {"as written", Sentence(hello), {InputType::Sentence, 7, hello, 12, 34}},
      {"members in another order",
       R"({"y":4,"text":"a","x":3,"generation":9,"stream":")" + std::string(kStream) +
           R"(","type":"preedit","v":2})",
       {InputType::Preedit, 9, "a", 3, 4}},
      {"whitespace around every token",
       " \t\r\n{ \"v\" :\t2 ,\n\"type\"\r: \"sentence\" , \"stream\" : \"" + std::string(kStream) +
           "\" , \"generation\" :  7 , \"text\" : \"a\" , \"x\" : -5 , \"y\" : 6 } \r\n\t ",
       {InputType::Sentence, 7, "a", -5, 6}},
      {"every escape", Sentence(R"(\"\\\/\b\f\n\r\t\u0041\u00e9\u4F60)"),
       {InputType::Sentence, 7, "\"\\/\b\f\n\r\tA\xC3\xA9\xE4\xBD\xA0", 12, 34}},
      {"escaped surrogate pair", Sentence(R"(\uD83D\ude00)"), {InputType::Sentence, 7, grin, 12, 34}},
      {"raw four-byte character", Sentence(grin + "\x7F"), {InputType::Sentence, 7, grin + "\x7F", 12, 34}},
      {"escaped keys", R"({"\u0076":2,"typ\u0065":"reset","stream":")" + std::string(kStream) +
                           R"(","generation":0,"text":"","x":0,"y":0})",
       {InputType::Reset, 0, "", 0, 0}},
      {"empty preedit", Object("\"preedit\"", "\"\""), {InputType::Preedit, 7, "", 12, 34}},
      {"stream spelled with an escape",
       Object("\"sentence\"", "\"a\"", "7", "12", "34", "2", "\"\\u0030" + std::string(kStream).substr(1) + "\""),
       {InputType::Sentence, 7, "a", 12, 34}},
      {"largest generation", Object("\"reset\"", "\"\"", "18446744073709551615"),
       {InputType::Reset, std::numeric_limits<uint64_t>::max(), "", 12, 34}},
      {"32-bit ends", Object("\"sentence\"", "\"a\"", "1", "-2147483648", "2147483647"),
       {InputType::Sentence, 1, "a", kMin, kMax}},
      {"minus zero", Object("\"sentence\"", "\"a\"", "1", "-0", "0"), {InputType::Sentence, 1, "a", 0, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    InputMessage message;
    // Starting from "stale" proves that a successful parse clears the error to an empty string.
    std::string error = "stale";
    ASSERT_TRUE(ParseInputMessage(c.data, message, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(message.type, c.expected.type);
    EXPECT_EQ(message.generation, c.expected.generation);
    EXPECT_EQ(message.stream, kStream);
    EXPECT_EQ(message.text, c.expected.text);
    EXPECT_EQ(message.x, c.expected.x);
    EXPECT_EQ(message.y, c.expected.y);
  }
}

// The size limit is 32768 bytes. "one byte over" pads the valid packet with spaces to 32769 bytes
// and is refused as message_size before any JSON is read.
TEST(ParseInputMessage, RefusesWithItsCode) {
  std::string const valid = Sentence("a");
  std::string const stream = std::string("\"") + kStream + "\"";
  struct Case {
    char const* name;
    std::string data;
    char const* code;
  } const cases[] = {
      {"empty", "", "message_size"},
      {"one byte over", valid + std::string(32769 - valid.size(), ' '), "message_size"},
      {"NUL after the object", valid + std::string(1, '\0'), "invalid_utf8"},
      {"NUL in the text", Sentence(std::string("a\0b", 3)), "invalid_utf8"},
      // The shared decoder decides the rest (tests/support/utf8_cases.h).
      {"overlong form", Sentence("\xC0\x80"), "invalid_utf8"},
      {"not JSON", "hello", "invalid_protocol"},
      {"an array", "[]", "invalid_protocol"},
      {"empty object", " { } ", "invalid_protocol"},
      {"version 3", Object("\"sentence\"", "\"a\"", "7", "1", "1", "3"), "invalid_protocol"},
      {"version as a string", Object("\"sentence\"", "\"a\"", "7", "1", "1", "\"2\""), "invalid_protocol"},
      {"version as a fraction", Object("\"sentence\"", "\"a\"", "7", "1", "1", "2.0"), "invalid_protocol"},
      {"version with a leading zero", Object("\"sentence\"", "\"a\"", "7", "1", "1", "02"), "invalid_protocol"},
      {"generation with a sign", Object("\"sentence\"", "\"a\"", "-1"), "invalid_protocol"},
      {"generation with a leading zero", Object("\"sentence\"", "\"a\"", "01"), "invalid_protocol"},
      {"generation beyond 64 bits", Object("\"sentence\"", "\"a\"", "18446744073709551616"), "invalid_protocol"},
      {"generation as a string", Object("\"sentence\"", "\"a\"", "\"7\""), "invalid_protocol"},
      {"x beyond 32 bits", Object("\"sentence\"", "\"a\"", "7", "2147483648"), "invalid_protocol"},
      {"y below 32 bits", Object("\"sentence\"", "\"a\"", "7", "1", "-2147483649"), "invalid_protocol"},
      {"x with a plus sign", Object("\"sentence\"", "\"a\"", "7", "+1"), "invalid_protocol"},
      {"minus without digits", Object("\"sentence\"", "\"a\"", "7", "-"), "invalid_protocol"},
      {"duplicate key", valid.substr(0, valid.size() - 1) + ",\"x\":1}", "invalid_protocol"},
      {"duplicate key spelled with an escape", valid.substr(0, valid.size() - 1) + ",\"\\u0078\":1}",
       "invalid_protocol"},
      {"unknown key", valid.substr(0, valid.size() - 1) + ",\"z\":1}", "invalid_protocol"},
      {"missing key", R"({"v":2,"type":"reset","stream":)" + stream + R"(,"generation":1,"text":"","x":1})",
       "invalid_protocol"},
      {"trailing comma", valid.substr(0, valid.size() - 1) + ",}", "invalid_protocol"},
      {"text after the object", valid + " x", "invalid_protocol"},
      {"second object", valid + valid, "invalid_protocol"},
      {"missing colon", "{\"v\" 2}", "invalid_protocol"},
      {"unterminated", valid.substr(0, valid.size() - 1), "invalid_protocol"},
      {"end inside a string", "{\"v", "invalid_protocol"},
      {"escaped NUL", Sentence("\\u0000"), "invalid_protocol"},
      {"lone low surrogate", Sentence("\\uDC00"), "invalid_protocol"},
      {"high surrogate and a letter", Sentence("\\uD83Dx"), "invalid_protocol"},
      {"high surrogate and a non-surrogate", Sentence("\\uD83D\\u0041"), "invalid_protocol"},
      {"two high surrogates", Sentence("\\uD83D\\uD83D"), "invalid_protocol"},
      {"raw tab", Sentence("a\tb"), "invalid_protocol"},
      {"unknown escape", Sentence("\\x41"), "invalid_protocol"},
      {"short \\u escape", Sentence("\\u004"), "invalid_protocol"},
      {"non-hex \\u escape", Sentence("\\u00g1"), "invalid_protocol"},
      {"backslash at the end", "{\"v\\", "invalid_protocol"},
      {"unknown type", Object("\"Sentence\"", "\"a\""), "invalid_protocol"},
      {"type not a string", Object("0", "\"a\""), "invalid_protocol"},
      {"empty sentence", Object("\"sentence\"", "\"\""), "invalid_protocol"},
      {"reset with text", Object("\"reset\"", "\"a\""), "invalid_protocol"},
      {"text not a string", Object("\"sentence\"", "1"), "invalid_protocol"},
      {"stream of 31", Object("\"sentence\"", "\"a\"", "7", "1", "1", "2", "\"" + std::string(31, 'a') + "\""),
       "invalid_protocol"},
      {"upper-case stream",
       Object("\"sentence\"", "\"a\"", "7", "1", "1", "2", "\"0123456789ABCDEF0123456789ABCDEF\""),
       "invalid_protocol"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    InputMessage message;
    // The message is prefilled with sentinel values; every refusal must leave all of them in
    // place, so no field is written before the whole packet is accepted.
    message.type = InputType::Preedit;
    message.generation = 99;
    message.stream = "kept";
    message.text = "kept";
    message.x = -1;
    std::string error;
    bool const parsed = ParseInputMessage(c.data, message, &error);
    EXPECT_EQ(error, c.code);
    EXPECT_FALSE(parsed);
    // Untouched on failure.
    EXPECT_EQ(message.type, InputType::Preedit);
    EXPECT_EQ(message.generation, 99u);
    EXPECT_EQ(message.stream, "kept");
    EXPECT_EQ(message.text, "kept");
    EXPECT_EQ(message.x, -1);
  }
}

TEST(ParseInputMessage, SizeLimitCountsEveryByte) {
  std::string const valid = Sentence("a");
  InputMessage message;
  // Trailing newlines count toward the limit: padding to exactly 32768 bytes still parses, and
  // 32769 does not. A null error pointer is accepted.
  EXPECT_TRUE(ParseInputMessage(valid + std::string(32768 - valid.size(), '\n'), message, nullptr));
  EXPECT_FALSE(ParseInputMessage(valid + std::string(32769 - valid.size(), '\n'), message, nullptr));
}

// A Reset always gets empty text, because the parser refuses a reset that carries text.
InputMessage Message(InputType type, uint64_t generation, std::string stream = kStream, std::string text = "a") {
  InputMessage message;
  message.type = type;
  message.generation = generation;
  message.stream = std::move(stream);
  message.text = type == InputType::Reset ? "" : std::move(text);
  return message;
}

// kReusedId below differs from this only in the second value, and the state treats such pairs as
// distinct senders.
constexpr Source kSender{4242, 133000000000000000};

// Five packets are accepted: the first sentence, the new stream, the reused id, "newer again" and
// the current reset, so revision ends at 5. Three sender-and-stream pairs are stored: (kSender,
// kStream), (kSender, kOtherStream) and (kReusedId, kStream).
TEST(LearningState, AcceptsOnlyNewerPacketsOfEachSenderAndStream) {
  constexpr Source kReusedId{4242, 133000000000000001};  // same process id, another process
  struct Step {
    char const* name;
    InputMessage message;
    Source source;
    bool foreground;
    bool accepted;
  } const steps[] = {
      {"first sentence", Message(InputType::Sentence, 5), kSender, true, true},
      {"equal generation", Message(InputType::Sentence, 5), kSender, true, false},
      {"lower generation", Message(InputType::Preedit, 4), kSender, true, false},
      {"not in the foreground", Message(InputType::Sentence, 9), kSender, false, false},
      {"no source", Message(InputType::Sentence, 9), Source{0, 1}, true, false},
      {"stream not valid", Message(InputType::Sentence, 9, std::string(32, 'A')), kSender, true, false},
      {"lower generation of a new stream", Message(InputType::Sentence, 1, kOtherStream), kSender, true, true},
      {"reused process id is another sender", Message(InputType::Sentence, 1), kReusedId, true, true},
      {"reset of a round that is not current", Message(InputType::Reset, 6), kSender, true, false},
      {"its generation stayed stored", Message(InputType::Sentence, 6), kSender, true, false},
      {"newer again", Message(InputType::Sentence, 7), kSender, true, true},
      {"reset of the current round", Message(InputType::Reset, 8), kSender, true, true},
  };
  // The reset with generation 6 is refused because the current round then belongs to kReusedId,
  // yet 6 is stored for kSender. That is why the following sentence 6 is refused and 7 is
  // accepted.
  LearningState state;
  for (Step const& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(state.Apply(step.message, step.source, step.foreground), step.accepted);
  }
  EXPECT_EQ(state.revision, 5u);
  EXPECT_EQ(state.sequences.size(), 3u);
}

// Every accepted packet clears the translation and increments the revision. A preedit sets
// composing, and a sentence clears it. A reset empties source, stream and text but keeps its
// generation of 3.
TEST(LearningState, AcceptedPacketsDefineTheRound) {
  LearningState state;
  state.translation = "left over";
  ASSERT_TRUE(state.Apply(Message(InputType::Preedit, 1, kStream, "ni"), kSender, true));
  EXPECT_TRUE(state.composing);
  EXPECT_EQ(state.translation, "");
  EXPECT_EQ(state.text, "ni");

  state.translation = "hello";
  ASSERT_TRUE(state.Apply(Message(InputType::Sentence, 2, kStream, "\xE4\xBD\xA0"), kSender, true));
  EXPECT_FALSE(state.composing);
  EXPECT_EQ(state.source, kSender);
  EXPECT_EQ(state.stream, kStream);
  EXPECT_EQ(state.generation, 2u);
  EXPECT_EQ(state.text, "\xE4\xBD\xA0");
  EXPECT_EQ(state.translation, "");

  // A refused packet changes nothing of the round.
  state.translation = "hello";
  EXPECT_FALSE(state.Apply(Message(InputType::Sentence, 2, kStream, "other"), kSender, true));
  EXPECT_EQ(state.translation, "hello");
  EXPECT_EQ(state.revision, 2u);

  ASSERT_TRUE(state.Apply(Message(InputType::Reset, 3), kSender, true));
  EXPECT_EQ(state.source, Source{});
  EXPECT_EQ(state.stream, "");
  EXPECT_EQ(state.text, "");
  EXPECT_EQ(state.generation, 3u);
  EXPECT_EQ(state.revision, 3u);
}

// Writes the low 8 hex digits of n at the end of 32 zeros. Example: 256 gives 29 zeros followed by
// "100".
std::string StreamNumber(size_t n) {
  std::string stream(32, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) stream[31 - i] = kHex[(n >> (4 * i)) & 0xF];
  return stream;
}

// The table keeps the pairs used last: a new stream is never refused because many came before it.
TEST(LearningState, ForgetsTheLeastRecentlyUsedPairWhenFull) {
  LearningState state;
  // Fills the table with streams 0 to kMaxSequences - 1, all at generation 10, in that order of
  // use.
  for (size_t i = 0; i < LearningState::kMaxSequences; ++i) {
    ASSERT_TRUE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(i)), kSender, true)) << i;
  }
  // Stream 0 is used again, so stream 1 is now the least recently used.
  ASSERT_TRUE(state.Apply(Message(InputType::Sentence, 11, StreamNumber(0)), kSender, true));
  // A refused generation does not count as a use.
  ASSERT_FALSE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(1)), kSender, true));

  // Stream 256 is new, so the least recently used pair, stream 1, is forgotten to make room.
  EXPECT_TRUE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(256)), kSender, true));
  EXPECT_EQ(state.sequences.size(), LearningState::kMaxSequences);

  // Equal generations of remembered pairs are refused. These refusals do not count as uses either,
  // so stream 2 stays the least recently used.
  EXPECT_FALSE(state.Apply(Message(InputType::Sentence, 11, StreamNumber(0)), kSender, true));
  EXPECT_FALSE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(2)), kSender, true));
  EXPECT_FALSE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(256)), kSender, true));
  // Stream 1 was forgotten: it comes back as a new pair.
  EXPECT_TRUE(state.Apply(Message(InputType::Sentence, 10, StreamNumber(1)), kSender, true));
  EXPECT_EQ(state.sequences.size(), LearningState::kMaxSequences);
  EXPECT_EQ(state.sequences.back().stream, StreamNumber(1));
  // Re-adding stream 1 evicted stream 2, leaving stream 3 first. If the refused packet for stream
  // 2 had counted as a use, stream 3 would have been evicted instead.
  EXPECT_EQ(state.sequences.front().stream, StreamNumber(3));
}

// A ticket is current only for a finished sentence whose round has not changed since. A new
// accepted packet, a revision bump or different text makes it stale; setting the translation does
// not.
TEST(LearningState, TicketIsCurrentUntilTheRoundChanges) {
  LearningState state;
  EXPECT_FALSE(state.IsCurrent(state.Ticket()));  // no round

  ASSERT_TRUE(state.Apply(Message(InputType::Preedit, 1), kSender, true));
  EXPECT_FALSE(state.IsCurrent(state.Ticket()));  // still composing

  ASSERT_TRUE(state.Apply(Message(InputType::Sentence, 2, kStream, "a"), kSender, true));
  TranslationTicket const ticket = state.Ticket();
  EXPECT_TRUE(state.IsCurrent(ticket));
  state.translation = "a translation";
  EXPECT_TRUE(state.IsCurrent(ticket));

  // The same text again is still a new round.
  ASSERT_TRUE(state.Apply(Message(InputType::Sentence, 3, kStream, "a"), kSender, true));
  EXPECT_FALSE(state.IsCurrent(ticket));
  TranslationTicket const second = state.Ticket();
  ++state.revision;  // the UI ends the round itself
  EXPECT_FALSE(state.IsCurrent(second));

  TranslationTicket copy = state.Ticket();
  EXPECT_TRUE(state.IsCurrent(copy));
  copy.text = "b";
  EXPECT_FALSE(state.IsCurrent(copy));
}

TEST(JsonEscape, WritesACompleteLiteral) {
  struct Case {
    std::string text;
    std::string literal;
  } const cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string("\0\x01\t\x1F", 4), R"("\u0000\u0001\u0009\u001f")"},
      {"\x7F/\xE4\xBD\xA0", "\"\x7F/\xE4\xBD\xA0\""},
  };
  for (Case const& c : cases) EXPECT_EQ(JsonEscape(c.text), c.literal);
}

}  // namespace
}  // namespace wendrake::app
