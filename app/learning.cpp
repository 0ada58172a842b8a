/*
 * Reads the learning packet strictly and keeps the learning round it defines. ParseInputMessage
 * checks size and UTF-8, then a Parser reads one flat JSON object with exactly the seven keys,
 * each once, in any order. LearningState::Apply accepts a parsed packet only when its generation
 * is newer than any stored for its sender and stream, and then replaces the round. It keeps those
 * pairs in least-recently-used order. Ticket snapshots the round and IsCurrent compares a snapshot
 * with it; JsonEscape and AppendUtf8 write strings.
 */
#include "app/learning.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/hex.h"
#include "common/utf8.h"

namespace wendrake::app {

namespace {

// An empty or larger packet fails with "message_size" before parsing.
constexpr size_t kMaxMessage = 32768;

// JSON's four whitespace bytes only.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A byte inside a JSON string that is neither its end, an escape nor a control byte.
bool IsPlain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// A reader of exactly the packet's grammar: every reader skips the whitespace before its token and
// fails without saying why; the caller reports "invalid_protocol".
class Parser {
 public:
  // The parser views data without copying it, so the bytes must outlive the parser.
  explicit Parser(std::string_view data) : data(data) {}

  void SkipSpace() {
    while (position < data.size() && IsSpace(data[position])) ++position;
  }
  // Skips whitespace; true and consumed when the next byte is `c`.
  bool Take(char c) {
    SkipSpace();
    if (position >= data.size() || data[position] != c) return false;
    ++position;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return position == data.size();
  }

  // Succeeds only at the closing quote. A raw control byte, an unknown escape or the end of data
  // fails, possibly leaving value partly filled.
  bool String(std::string& value) {
    if (!Take('"')) return false;
    value.clear();
    while (position < data.size()) {
      // Bytes that stand for themselves are copied a run at a time.
      size_t end = position;
      while (end < data.size() && IsPlain(data[end])) ++end;
      value.append(data.data() + position, end - position);
      position = end;
      if (position >= data.size()) break;
      char const c = data[position++];
      // The unescaped result is checked again as UTF-8 before it counts.
      if (c == '"') return IsValidUtf8(value);
      if (c != '\\') return false;  // a control byte
      if (position >= data.size()) return false;
      switch (data[position++]) {
        case '"': value += '"'; break;
        case '/': value += '/'; break;
        case '\\': value += '\\'; break;
        case 'b': value += '\x08'; break;
        case 'f': value += '\x0C'; break;
        case 'n': value += '\x0A'; break;
        case 'r': value += '\x0D'; break;
        case 't': value += '\x09'; break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(unit) || unit == 0) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (position + 2 > data.size() || data[position] != '\\' || data[position + 1] != 'u') return false;
            position += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF);
          }
          AppendUtf8(value, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Whitespace may come before the minus sign but not between it and the digits. The magnitude
  // 2^63 is allowed only with the sign: -9223372036854775808 passes and 9223372036854775808 fails.
  bool Signed(int64_t& value) {
    bool const negative = Take('-');
    uint64_t magnitude = 0;
    if (!Digits(magnitude)) return false;
    uint64_t const limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    // Two's complement: the magnitude 2^63 with the sign is INT64_MIN.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  // One or more decimal digits as an unsigned 64-bit number; no sign, no leading zero before
  // another digit.
  bool Digits(uint64_t& value) {
    if (position >= data.size() || !IsDigit(data[position])) return false;
    // "0" followed by a comma or brace is accepted; "01" is refused.
    if (data[position] == '0' && position + 1 < data.size() && IsDigit(data[position + 1])) return false;
    uint64_t result = 0;
    while (position < data.size() && IsDigit(data[position])) {
      auto const digit = static_cast<uint64_t>(data[position] - '0');
      // Checked before multiplying: result must not exceed (max - digit) / 10. For example,
      // 18446744073709551615 is accepted and any further digit fails.
      if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      result = result * 10 + digit;
      ++position;
    }
    value = result;
    return true;
  }

  bool Hex4(uint32_t& value) {
    // position never exceeds data.size(), so this subtraction cannot wrap.
    if (data.size() - position < 4) return false;
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
      char const c = data[position++];
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      result = result << 4 | digit;
    }
    value = result;
    return true;
  }

 private:
  std::string_view data;
  size_t position = 0;
};

// Sets the code only when error is given and always returns false, so callers write return
// Fail(...).
bool Fail(std::string* error, char const* code) {
  if (error) *error = code;
  return false;
}

// One bit per required key. seen ORs them, and 1+2+4+8+16+32+64 = 127 = kAllKeys, so equality
// means every key appeared.
enum Key : unsigned { kVersion = 1, kType = 2, kStream = 4, kGeneration = 8, kText = 16, kX = 32, kY = 64 };
constexpr unsigned kAllKeys = 127;

bool InInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

bool ParseInputMessage(std::string_view data, InputMessage& out, std::string* error) {
  // out is written only at the end, after every check has passed.
  if (data.empty() || data.size() > kMaxMessage) return Fail(error, "message_size");
  if (!IsValidUtf8(data)) return Fail(error, "invalid_utf8");

  Parser parser(data);
  if (!parser.Take('{')) return Fail(error, "invalid_protocol");
  // An empty object is refused.
  if (parser.Take('}')) return Fail(error, "invalid_protocol");

  unsigned seen = 0;
  int64_t version = 0;
  int64_t x = 0;
  int64_t y = 0;
  uint64_t generation = 0;
  std::string type;
  std::string stream;
  std::string text;
  std::string key;
  for (;;) {
    // Keys are compared after unescaping: "\u0076" is "v".
    if (!parser.String(key) || !parser.Take(':')) return Fail(error, "invalid_protocol");
    // An unknown key leaves ok false, so any key outside the seven fails the packet.
    unsigned member = 0;
    bool ok = false;
    if (key == "v") {
      member = kVersion;
      ok = parser.Signed(version);
    } else if (key == "type") {
      member = kType;
      ok = parser.String(type);
    } else if (key == "stream") {
      member = kStream;
      ok = parser.String(stream) && IsValidStreamId(stream);
    } else if (key == "generation") {
      member = kGeneration;
      // Digits does not skip whitespace itself, and it allows no sign, unlike v, x and y.
      parser.SkipSpace();
      ok = parser.Digits(generation);
    } else if (key == "text") {
      member = kText;
      ok = parser.String(text);
    } else if (key == "x") {
      member = kX;
      ok = parser.Signed(x) && InInt32(x);
    } else if (key == "y") {
      member = kY;
      ok = parser.Signed(y) && InInt32(y);
    }
    // A repeated key fails because its bit is already set in seen.
    if (!ok || (seen & member)) return Fail(error, "invalid_protocol");
    seen |= member;
    // After a comma another key must follow, so a trailing comma fails at the next String.
    if (parser.Take(',')) continue;
    if (parser.Take('}')) break;
    return Fail(error, "invalid_protocol");
  }
  // Bytes after the closing brace fail, and v must be 2.
  if (!parser.AtEnd() || seen != kAllKeys || version != 2) return Fail(error, "invalid_protocol");

  // preedit takes any text, even empty; sentence needs text; reset needs empty text. Anything else
  // fails.
  InputType kind = InputType::Reset;
  if (type == "preedit") {
    kind = InputType::Preedit;
  } else if (type == "sentence" && !text.empty()) {
    kind = InputType::Sentence;
  } else if (type != "reset" || !text.empty()) {
    return Fail(error, "invalid_protocol");
  }

  out.type = kind;
  out.generation = generation;
  out.stream = std::move(stream);
  out.text = std::move(text);
  out.x = static_cast<int32_t>(x);
  out.y = static_cast<int32_t>(y);
  if (error) error->clear();
  return true;
}

bool IsValidUtf8(std::string_view text) { return common::is_strict_utf8(text); }

bool IsValidStreamId(std::string_view stream) { return common::is_lower_hex(stream, 32); }

std::string JsonEscape(std::string_view text) {
  std::string out;
  // The extra two bytes are the quotes; escapes grow the string further.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      out += "\\u00";
      common::append_lower_hex(out, &byte, 1);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Chooses 1 to 4 bytes by range. For example, 0x4E2D gives E4 B8 AD. String passes values no
// higher than 0x10FFFF.
void AppendUtf8(std::string& text, uint32_t c) {
  auto const put = [&](uint32_t byte) { text += static_cast<char>(byte); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool LearningState::Apply(InputMessage const& message, Source from, bool foreground) {
  // Packets are refused from a sender that is not in front, has no process id, or uses a malformed
  // stream id.
  if (!foreground || from.processId == 0) return false;
  if (!IsValidStreamId(message.stream)) return false;

  auto const entry = std::find_if(sequences.begin(), sequences.end(), [&](Sequence const& known) {
    return known.source == from && known.stream == message.stream;
  });
  if (entry != sequences.end()) {
    // An equal or older generation from the same pair is refused.
    if (message.generation <= entry->generation) return false;
    // The pair was used last: it moves to the back, where it is dropped last.
    Sequence used = std::move(*entry);
    used.generation = message.generation;
    sequences.erase(entry);
    sequences.push_back(std::move(used));
  } else {
    // With the table full, the least recently used pair is dropped from the front.
    if (sequences.size() >= kMaxSequences) sequences.pop_front();
    sequences.push_back(Sequence{from, message.stream, message.generation});
  }

  // The generation stays stored even when a Reset of another round is refused here.
  if (message.type == InputType::Reset && (from != source || message.stream != stream)) return false;

  // Every accepted packet raises revision and clears the translation, so every earlier ticket
  // stops being current.
  ++revision;
  translation.clear();
  generation = message.generation;
  // A Preedit round is composing: IsCurrent and RoundReady stay false until a Sentence arrives.
  composing = message.type == InputType::Preedit;
  if (message.type == InputType::Reset) {
    source = Source{};
    stream.clear();
    text.clear();
  } else {
    source = from;
    stream = message.stream;
    text = message.text;
  }
  return true;
}

TranslationTicket LearningState::Ticket() const { return TranslationTicket{source, stream, generation, revision, text}; }

bool LearningState::IsCurrent(TranslationTicket const& ticket) const {
  // False while composing or with no round. Otherwise all five snapshot fields must match, text
  // included.
  if (composing || source.processId == 0) return false;
  return source == ticket.source && stream == ticket.stream && generation == ticket.generation &&
         revision == ticket.revision && text == ticket.text;
}

}  // namespace wendrake::app
