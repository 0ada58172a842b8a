// The glossary reader under the sanitizers: files whose last byte ends a line, a row or a character
// are read to their end and no further (the stand-in maps exactly the file's bytes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ime/dictionary.h"

namespace {

using wendrake::ime::Dictionary;

class ScratchFile {
 public:
  explicit ScratchFile(std::string const& bytes)
      : path_("/tmp/wendrake-glossary-test-" + std::to_string(::getpid()) + ".tsv") {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  std::wstring path() const { return std::wstring(path_.begin(), path_.end()); }

 private:
  std::string path_;
};

TEST(NativeGlossary, ReadsFilesThatEndWithoutALineFeed) {
  struct Case {
    char const* bytes;
    char const* headword;
    char const* gloss;
  } const cases[] = {
      {"a\tx\nb\ty", "b", "y"},
      {"a\tx\nb\ty\r", "b", "y"},
      {"a\tx\nb\ty\tpreferred", "b", "y"},
      {"a\tx\nb\t\xE4\xB8\xAD", "b", "\xE4\xB8\xAD"},
      {"ab\tx\nabc\ty", "abc", "y"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bytes);
    ScratchFile const file(c.bytes);
    Dictionary const glossary(file.path());
    EXPECT_EQ(glossary.lookup(c.headword), c.gloss);
    EXPECT_TRUE(glossary.lookup("abcd").empty());
    (void)glossary.lookupDisplay(std::string(c.headword) + c.headword);
  }
}

TEST(NativeGlossary, RefusesAFileCutInsideACharacter) {
  for (char const* bytes : {"a\tx\nb\t\xE4\xB8", "a\tx\nb\t\xE4", "a\tx\n\xE4\xB8"}) {
    SCOPED_TRACE(bytes);
    ScratchFile const file(bytes);
    Dictionary const glossary(file.path());
    EXPECT_TRUE(glossary.line(0).empty());
  }
}

}  // namespace
