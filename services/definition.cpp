#include "services/definition.h"

#include <stdexcept>
#include <vector>

#include "services/protocol.h"

namespace wendrake::services::definition {
namespace {

constexpr uint64_t kMaxSourcePoints = 2000;
constexpr uint64_t kMaxWordPoints = 100;
constexpr uint64_t kMaxAnswerPoints = 400;

[[noreturn]] void fail(char const* code) { throw std::runtime_error(code); }

bool hasNul(std::vector<char32_t> const& points) {
  for (char32_t point : points) {
    if (point == 0) return true;
  }
  return false;
}

// A member of the answer: a string of valid UTF-8, at most 400 code points, no U+0000.
std::string answerText(nlohmann::json const& result, char const* key) {
  std::string text = result.at(key).get<std::string>();
  std::vector<char32_t> const points = protocol::scalars(text);
  if (points.size() > kMaxAnswerPoints || hasNul(points)) fail("invalid_definition");
  return text;
}

}  // namespace

uint64_t ValidateSelection(std::string const& english, std::string const& source, std::string const& word,
                           uint64_t byteOffset) {
  protocol::validate_text(english);
  std::vector<char32_t> const sourcePoints = protocol::scalars(source);
  std::vector<char32_t> const wordPoints = protocol::scalars(word);

  if (sourcePoints.size() > kMaxSourcePoints || hasNul(sourcePoints)) fail("invalid_selection");
  if (wordPoints.empty() || wordPoints.size() > kMaxWordPoints) fail("invalid_selection");
  // Written as differences so that no sum can overflow.
  if (byteOffset > english.size() || english.size() - byteOffset < word.size() ||
      english.compare(static_cast<size_t>(byteOffset), word.size(), word) != 0) {
    fail("invalid_selection");
  }
  bool letter = false;
  for (char32_t point : wordPoints) {
    if ((point >= U'A' && point <= U'Z') || (point >= U'a' && point <= U'z')) letter = true;
  }
  if (!letter) fail("invalid_selection");

  // The word starts with a lead byte, so the offset lies on a code-point boundary: count lead bytes.
  uint64_t points = 0;
  for (uint64_t i = 0; i < byteOffset; ++i) {
    if ((static_cast<unsigned char>(english[static_cast<size_t>(i)]) & 0xC0) != 0x80) ++points;
  }
  return points;
}

Answer ValidateAnswer(nlohmann::json const& body, std::string const& english, std::string const& word,
                      uint64_t byteOffset) {
  nlohmann::json const& result = body.at("result");
  if (!result.is_object() || result.size() != 5) fail("invalid_definition");
  nlohmann::json const& uncertain = result.at("uncertain");
  if (!uncertain.is_boolean()) fail("invalid_definition");

  Answer answer;
  answer.meaning = answerText(result, "meaning");
  answer.part_of_speech = answerText(result, "part_of_speech");
  answer.expression = answerText(result, "expression");
  answer.explanation = answerText(result, "explanation");
  answer.uncertain = uncertain.get<bool>();

  if (protocol::blank(answer.meaning)) fail("invalid_definition");
  bool ideograph = false;
  for (char32_t point : protocol::scalars(answer.meaning)) {
    if (point >= 0x3400 && point <= 0x9FFF) ideograph = true;
  }
  if (!ideograph || answer.expression.empty()) fail("invalid_definition");

  // Some occurrence of the expression, overlapping ones included, must cover the whole selection.
  std::string const& expression = answer.expression;
  for (size_t p = english.find(expression); p != std::string::npos; p = english.find(expression, p + 1)) {
    uint64_t const end = static_cast<uint64_t>(p) + expression.size();
    if (p <= byteOffset && end >= byteOffset && end - byteOffset >= word.size()) return answer;
  }
  fail("definition_selection_mismatch");
}

}  // namespace wendrake::services::definition
