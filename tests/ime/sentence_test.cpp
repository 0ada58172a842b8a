// The tracked sentence's text rules and the Han test that starts a sentence.
#include <gtest/gtest.h>

#include <string>

#include "ime/text_service.h"

namespace wendrake::ime {
namespace {

TEST(HasHanText, FindsIdeographsOfEveryBlockInValidTextOnly) {
  struct Case {
    char const* text;
    bool han;
  };
  Case const cases[] = {
      {"", false},
      {"hello, 123", false},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true},                     // 你好
      {"abc\xE4\xB8\x80", true},                              // U+4E00
      {"\xE9\xBF\xBF", true},                                 // U+9FFF
      {"\xE3\x90\x80", true},                                 // U+3400 (extension A)
      {"\xE3\x8F\xBF", false},                                // U+33FF
      {"\xEF\xA4\x80", true},                                 // U+F900 (compatibility)
      {"\xF0\xA0\x80\x80", true},                             // U+20000 (extension B)
      {"\xF0\xAE\xAF\xAF", true},                             // U+2EBEF
      {"\xF0\xAE\xAF\xB0", false},                            // U+2EBF0
      {"\xF0\xB0\x80\x80", true},                             // U+30000 (extension G)
      {"\xF0\xB2\x8E\xAF", true},                             // U+323AF
      {"\xF0\xB2\x8E\xB0", false},                            // U+323B0
      {"\xEF\xBC\x8C\xE3\x80\x82", false},                    // full-width comma and full stop
      {"\xE3\x81\x82", false},                                // Hiragana
      {"\xE4\xBD\xA0\xFF", false},                            // Han, then an invalid byte
      {"\xC0\xAF\xE4\xBD\xA0", false},                        // an overlong form first
      {"\xE4\xBD", false},                                    // cut
  };
  for (Case const& c : cases) {
    EXPECT_EQ(HasHanText(c.text), c.han) << c.text;
  }
}

TEST(SentenceState, AppendsValidTextUpTo4096BytesAndClearsOnAnythingElse) {
  SentenceState sentence;
  EXPECT_TRUE(sentence.append("\xE4\xBD\xA0\xE5\xA5\xBD", false));
  EXPECT_EQ(sentence.text, "\xE4\xBD\xA0\xE5\xA5\xBD");
  uint64_t revision = sentence.revision;
  EXPECT_TRUE(sentence.append("a", true));
  EXPECT_EQ(sentence.text, "\xE4\xBD\xA0\xE5\xA5\xBD" "a");
  EXPECT_GT(sentence.revision, revision);

  // Not continuing: the old text goes first.
  EXPECT_TRUE(sentence.append("b", false));
  EXPECT_EQ(sentence.text, "b");

  // Empty text changes nothing more.
  revision = sentence.revision;
  EXPECT_FALSE(sentence.append("", true));
  EXPECT_EQ(sentence.text, "b");
  EXPECT_EQ(sentence.revision, revision);

  for (char const* refused : {"line\nfeed", "carriage\rreturn", "\xED\xA0\x80"}) {
    sentence.append("kept", false);
    revision = sentence.revision;
    EXPECT_FALSE(sentence.append(refused, true)) << refused;
    EXPECT_TRUE(sentence.text.empty());
    EXPECT_GT(sentence.revision, revision);
  }
  std::string const nul("a\0b", 3);
  sentence.append("kept", false);
  EXPECT_FALSE(sentence.append(nul, true));
  EXPECT_TRUE(sentence.text.empty());

  sentence.append(std::string(4090, 'x'), false);
  EXPECT_TRUE(sentence.append("123456", true));
  EXPECT_EQ(sentence.text.size(), 4096u);
  EXPECT_FALSE(sentence.append("7", true));
  EXPECT_TRUE(sentence.text.empty());
}

}  // namespace
}  // namespace wendrake::ime
