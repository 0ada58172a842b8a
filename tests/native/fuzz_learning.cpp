// learning: any input either parses into a packet that the companion may keep, or fails with one of
// its codes and leaves the record alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/learning.h"

using namespace wendrake::app;

namespace {

char const* TypeName(InputType type) {
  switch (type) {
    case InputType::Sentence: return "sentence";
    case InputType::Preedit: return "preedit";
    case InputType::Reset: return "reset";
  }
  std::abort();
}

// The parsed fields written back as a packet.
std::string Write(InputMessage const& m) {
  return std::string("{\"v\":2,\"type\":\"") + TypeName(m.type) + "\",\"stream\":\"" + m.stream +
         "\",\"generation\":" + std::to_string(m.generation) + ",\"text\":" + JsonEscape(m.text) +
         ",\"x\":" + std::to_string(m.x) + ",\"y\":" + std::to_string(m.y) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  InputMessage message;
  message.text = "untouched";
  std::string error = "unset";
  if (!ParseInputMessage(text, message, &error)) {
    if (error != "message_size" && error != "invalid_utf8" && error != "invalid_protocol") std::abort();
    if (message.text != "untouched" || message.type != InputType::Reset) std::abort();
    return 0;
  }
  if (!error.empty() || !IsValidStreamId(message.stream) || !IsValidUtf8(message.text)) std::abort();
  if (message.type == InputType::Sentence && message.text.empty()) std::abort();
  if (message.type == InputType::Reset && !message.text.empty()) std::abort();

  // What was accepted reads back the same once written again, unless writing it made it longer than a
  // pipe message may be: JsonEscape spells "\n" as "\u000a", so a packet near the limit can grow past it.
  constexpr size_t kMaxMessage = 32768;
  std::string const written = Write(message);
  InputMessage again;
  std::string againError;
  bool const readBack = ParseInputMessage(written, again, &againError);
  if (written.size() > kMaxMessage) {
    if (readBack || againError != "message_size") std::abort();
    return 0;
  }
  if (!readBack) std::abort();
  if (again.type != message.type || again.generation != message.generation || again.stream != message.stream ||
      again.text != message.text || again.x != message.x || again.y != message.y) {
    std::abort();
  }

  LearningState state;
  if (!state.Apply(message, Source{1, 2}, true) && message.type != InputType::Reset) std::abort();
  return 0;
}
