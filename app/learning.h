// The companion's reading side of the learning packet and the learning round the packets define.
// No Windows header: the parser and the state are also built for the build machine and fuzzed there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace wendrake::app {

// The process that sent a packet. The creation time (one 64-bit FILETIME count) guards against a
// process id that was reused.
struct Source {
  uint32_t processId = 0;  // 0: no source
  int64_t creationTime = 0;
  friend bool operator==(Source const&, Source const&) = default;
};

enum class InputType : uint32_t { Sentence = 0, Preedit = 1, Reset = 2 };

// One parsed learning packet.
struct InputMessage {
  InputType type = InputType::Reset;
  uint64_t generation = 0;
  std::string stream;  // 32 characters 0-9, a-f
  std::string text;    // UTF-8
  int32_t x = 0;       // caret point, screen pixels
  int32_t y = 0;
};

// What the pipe thread hands to its owner: the packet and the process that sent it.
struct BrokerInput : InputMessage {
  Source source;
};

// A snapshot of the round, so that a result that arrives after the round has changed is dropped.
struct TranslationTicket {
  Source source;
  std::string stream;
  uint64_t generation = 0;
  uint64_t revision = 0;
  std::string text;
};

// The learning round as the accepted packets define it, with the newest generation seen from each
// sender and stream. Belongs to one thread.
class LearningState {
 public:
  struct Sequence {
    Source source;
    std::string stream;
    uint64_t generation = 0;  // the highest accepted
  };
  // The input method opens a new stream for every application thread that activates it, so the
  // table keeps the 256 pairs used last; a pair dropped from it can only come back with a higher
  // generation, since the input method numbers its packets from one counter per process.
  static constexpr size_t kMaxSequences = 256;

  // Whether the packet is newer than everything seen from its sender and stream and changes the round.
  bool Apply(InputMessage const& message, Source source, bool foreground);
  TranslationTicket Ticket() const;
  bool IsCurrent(TranslationTicket const& ticket) const;

  std::deque<Sequence> sequences;  // least recently stored generation first
  Source source;                   // of the current round; zero when there is none
  std::string stream;
  uint64_t generation = 0;  // of the last accepted packet
  uint64_t revision = 0;    // counts accepted packets; the UI raises it when it ends a round
  bool composing = false;   // the last accepted packet was a Preedit
  std::string text;
  std::string translation;  // written by the UI, emptied by every accepted packet
};

// Reads exactly the packet object, strictly. On failure `out` is unchanged and `*error` (when given)
// is "message_size", "invalid_utf8" or "invalid_protocol"; on success it is emptied.
bool ParseInputMessage(std::string_view data, InputMessage& out, std::string* error);

bool IsValidUtf8(std::string_view text);
// Exactly 32 characters, each 0-9 or a-f.
bool IsValidStreamId(std::string_view stream);
// A complete JSON string literal, quotes included; every byte below 0x20, NUL too, as \u00xx.
std::string JsonEscape(std::string_view text);
void AppendUtf8(std::string& text, uint32_t codePoint);

}  // namespace wendrake::app
