// The checks of a definition selection and of the answer that comes back, without network.
#include "services/definition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using wendrake::services::definition::Answer;
using wendrake::services::definition::ValidateAnswer;
using wendrake::services::definition::ValidateSelection;

// The check code of a call, "json" for an exception of the JSON library, "" for success.
template <typename Call>
std::string CodeOf(Call&& call) {
  // Gives back "" when the call returns, "json" for a JSON library exception, and the message of a
  // std::runtime_error; exceptions of any other type are not caught, so they leave the test body
  // and GoogleTest reports a failure.
  try {
    call();
    return "";
  } catch (nlohmann::json::exception const&) {
    return "json";
  } catch (std::runtime_error const& error) {
    // The check code is the exception's message text, so tables compare strings such as
    // "invalid_selection" with what().
    return error.what();
  }
}

// Repeats whole pieces, so a multi-byte piece counts code points: Repeat("中", 2000) is 2000 code
// points but 6000 UTF-8 bytes, which is how the limits below are probed in code points rather than
// bytes.
std::string Repeat(std::string const& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// offset is the byte offset of word within english that the caller passes in; start is the
// expected result in code points, checked only when code is empty. For "中文 green", the two CJK
// characters take 6 bytes plus a space, so the offset is 7 while the start is 2 + 1 = 3.
struct SelectionCase {
  char const* name;
  std::string english;
  std::string source;
  std::string word;
  uint64_t offset;
  std::string code;
  uint64_t start;
};

// The "offset near the top of the range" case puts the offset at the maximum minus 2, where adding
// the word's five bytes would wrap past the top of uint64_t to 2; the case expects a refusal
// there.
TEST(ValidateSelection, Table) {
  SelectionCase const cases[] = {
      {"plain word", "I like green apples", "我喜欢青苹果", "green", 7, "", 7},
      {"start counted in code points", "中文 green", "", "green", 7, "", 3},
      {"phrase with digits", "Route 66 north", "", "Route 66", 0, "", 0},
      {"blank source", "green", " \u3000", "green", 0, "", 0},
      {"source of 2000 code points", "green", Repeat("中", 2000), "green", 0, "", 0},
      {"word of 100 code points", Repeat("a", 100), "", Repeat("a", 100), 0, "", 0},
      {"word of digits only", "call 1234 now", "", "1234", 5, "invalid_selection", 0},
      {"word of 101 code points", Repeat("a", 101), "", Repeat("a", 101), 0, "invalid_selection", 0},
      {"empty word", "green", "", "", 0, "invalid_selection", 0},
      {"offset that does not match", "I like green apples", "", "green", 6, "invalid_selection", 0},
      {"offset past the end", "green", "", "green", 6, "invalid_selection", 0},
      {"word running past the end", "green", "", "green", 1, "invalid_selection", 0},
      {"offset near the top of the range", "green", "", "green", std::numeric_limits<uint64_t>::max() - 2,
       "invalid_selection", 0},
      {"source over 2000 code points", "green", Repeat("中", 2001), "green", 0, "invalid_selection", 0},
      {"source with NUL", "green", std::string("a\0b", 3), "green", 0, "invalid_selection", 0},
      {"source not UTF-8", "green", "\xC0\x80", "green", 0, "invalid_utf8", 0},
      {"blank sentence", "   ", "", "a", 0, "invalid_text", 0},
      {"sentence over 2000 code points", Repeat("a", 2001), "", "a", 0, "invalid_text", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so that a case which throws leaves 0 and not the previous case's start.
    uint64_t start = 0;
    EXPECT_EQ(CodeOf([&] { start = ValidateSelection(c.english, c.source, c.word, c.offset); }), c.code);
    // When the call throws, start is never assigned, so it is compared only on success.
    if (c.code.empty()) {
      EXPECT_EQ(start, c.start);
    }
  }
}

// Builds a result with all five members. Only meaning and expression vary; part_of_speech is
// "noun", explanation is "解释" and uncertain is true.
nlohmann::json Result(std::string const& meaning, std::string const& expression) {
  return {{"meaning", meaning},
          {"part_of_speech", "noun"},
          {"expression", expression},
          {"explanation", "解释"},
          {"uncertain", true}};
}

// Offset 7 is the byte where "green" begins. The expression "green apples" covers that selection,
// so it is accepted and returned as given.
TEST(ValidateAnswer, ReturnsTheFourTextsAndTheFlag) {
  Answer const answer = ValidateAnswer({{"result", Result("苹果", "green apples")}}, "I like green apples",
                                       "green", 7);
  EXPECT_EQ(answer.meaning, "苹果");
  EXPECT_EQ(answer.part_of_speech, "noun");
  EXPECT_EQ(answer.expression, "green apples");
  EXPECT_EQ(answer.explanation, "解释");
  EXPECT_TRUE(answer.uncertain);
}

TEST(ValidateAnswer, Table) {
  // The sentence "a b a" with its last word selected (byte 4).
  std::string const english = "a b a";
  struct Case {
    char const* name;
    nlohmann::json result;
    std::string code;
  };
  // Takes the object by value, so good stays unchanged while one member is added or replaced in
  // the copy.
  auto with = [](nlohmann::json result, char const* key, nlohmann::json value) {
    result[key] = std::move(value);
    return result;
  };
  nlohmann::json const good = Result("字母", "a");
  // Still five members after the erase and the added key, so the count alone passes. The table
  // expects the absent "uncertain" to surface as a JSON library exception.
  nlohmann::json withoutUncertain = good;
  withoutUncertain.erase("uncertain");
  withoutUncertain["other"] = 1;

  // In "a b a", "b a" spans bytes 2 to 4 and so covers the selection at byte 4, while "a b" ends
  // before it. The meaning cases show that kana alone, Latin letters alone, U+F900 alone or an
  // ideographic space are refused, while U+3400 and U+9FFF are accepted.
  Case const cases[] = {
      {"the selection itself", good, ""},
      {"a covering phrase", Result("字母", "b a"), ""},
      {"a phrase that misses the selection", Result("字母", "a b"), "definition_selection_mismatch"},
      {"an expression absent from the sentence", Result("字母", "c"), "definition_selection_mismatch"},
      {"an empty expression", Result("字母", ""), "invalid_definition"},
      {"a sixth member", with(good, "extra", "x"), "invalid_definition"},
      {"uncertain given as a string", with(good, "uncertain", "false"), "invalid_definition"},
      {"five members without uncertain", withoutUncertain, "json"},
      {"a meaning in kana only", Result("かな", "a"), "invalid_definition"},
      {"a meaning in Latin letters only", Result("letter", "a"), "invalid_definition"},
      {"a meaning with U+3400", Result("\u3400", "a"), ""},
      {"a meaning with U+9FFF", Result("\u9FFF", "a"), ""},
      {"a meaning with U+F900 only", Result("\uF900", "a"), "invalid_definition"},
      {"a blank meaning", Result("\u3000", "a"), "invalid_definition"},
      {"an explanation of 400 code points", with(good, "explanation", Repeat("释", 400)), ""},
      {"an explanation of 401 code points", with(good, "explanation", Repeat("释", 401)), "invalid_definition"},
      {"a NUL in the part of speech", with(good, "part_of_speech", std::string("n\0", 2)), "invalid_definition"},
      {"a part of speech that is a number", with(good, "part_of_speech", 1), "json"},
      {"an explanation that is not UTF-8", with(good, "explanation", "\xED\xA0\x80"), "invalid_utf8"},
      {"a result that is an array", nlohmann::json::array({1, 2, 3, 4, 5}), "invalid_definition"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { ValidateAnswer({{"result", c.result}}, english, "a", 4); }), c.code);
  }
  // A body that names the object "answer" instead of "result" ends in a JSON library exception,
  // not in a check code.
  EXPECT_EQ(CodeOf([&] { ValidateAnswer({{"answer", good}}, english, "a", 4); }), "json");
}

}  // namespace
