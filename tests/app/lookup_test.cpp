// The companion's local lookup on small fixture glossaries and on the shipped one.
#include "app/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/program.h"
#include "common/text.h"
#include "ime/dictionary.h"
#include "tests/support/glossary_file.h"

namespace wendrake::app::learning {
namespace {

std::wstring const kHeading = L"本机词典 · 常见词义（未按语境筛选）";
std::wstring const kNoSelection = L"请选择最多 100 个字符的单词或词组。";
std::wstring const kNoEnglish =
    L"本机词典暂未收录此英文单词或词组。\r\n\r\n开启云端后可点「AI 语境释义」查看当前句子的用法。";

std::wstring Wide(std::string_view utf8) { return common::utf8_to_wide(utf8).value(); }

// The English result for (headword, gloss) entries in order.
std::wstring EnglishText(std::vector<std::pair<std::wstring, std::wstring>> const& entries) {
  std::wstring text = kHeading + L"\r\n";
  for (auto const& [headword, gloss] : entries) text += L"\r\n" + headword + L"\r\n" + gloss + L"\r\n";
  return text;
}

std::wstring LookupInText(std::string_view glossary, std::wstring const& selection) {
  test::GlossaryFile const file(glossary);
  return detail::LookupIn(file.path(), selection);
}

TEST(LookupTest, NormalizeSense) {
  struct Case {
    char const* sense;
    char const* want;
  };
  Case const cases[] = {
      {"to go", "go"},
      {" \tto eat. .", "eat"},  // blanks first, then full stops and spaces, then "to "
      {"To Go", "to go"},        // "to " counts in lower case only
      {"HELLO World", "hello world"},
      {"Café", "café"},          // only ASCII is lowered
      {"hello\r", "hello\r"},    // the carriage return of a CR LF file stays
      {"hello.\r", "hello.\r"},
      {"to ", "to"},             // the trailing space goes before "to " is looked for
      {"toast", "toast"},
      {"...", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(NormalizeSense(c.sense), c.want) << c.sense;
}

std::vector<std::string> Headwords(std::string_view glossary, std::string_view english) {
  std::vector<std::string> headwords;
  for (auto const& pair : ReverseLookup(glossary, english)) headwords.push_back(pair.first);
  return headwords;
}

TEST(LookupTest, ReverseLookupOrderLimitAndLines) {
  EXPECT_EQ(Headwords("ccc\tcat\na\tCat.\nbb\tto cat\nd\tdog; cat\nee\tcats\n", "cat"),
            (std::vector<std::string>{"a", "d", "bb", "ccc"}));

  // 30 matches: the 24 shortest in file order, a late short headword included.
  std::string glossary;
  std::vector<std::string> want{"z"};
  for (int i = 0; i < 29; ++i) {
    std::string const headword = "w" + std::to_string(10 + i);
    glossary += headword + "\tcat\n";
    if (want.size() < 24) want.push_back(headword);
  }
  glossary += "z\tcat\n";
  EXPECT_EQ(Headwords(glossary, "cat"), want);

  std::string const longest(127, 'h');
  EXPECT_EQ(Headwords(longest + "\tcat\n" + std::string(128, 'i') + "\tcat\n\tcat\n", "cat"),
            (std::vector<std::string>{longest}));

  // One pair per line, even when two senses match; column 3 is never read.
  auto const pairs = ReverseLookup("x\tcat; Cat.; to cat\ty\tcat\ny\tdog\tcat\n", "cat");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, "cat; Cat.; to cat");

  // The carriage return of a CR LF file ends the last sense.
  EXPECT_TRUE(ReverseLookup("x\tdog; cat\r\n", "cat").empty());
  auto const crlf = ReverseLookup("x\tdog; cat\r\n", "dog");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].second, "dog; cat\r");

  EXPECT_TRUE(ReverseLookup("x\t\n", " . ").empty());
  EXPECT_TRUE(ReverseLookup("x\t" + std::string(401, 'a') + "\n", std::string(401, 'a')).empty());
  EXPECT_EQ(ReverseLookup("x\t" + std::string(400, 'a') + "\n", std::string(400, 'a')).size(), 1u);
}

TEST(LookupTest, ReverseLookupCutsTheGlossAtACharacter) {
  // "你" spans bytes 2047 to 2049: the cut moves back before it instead of splitting it.
  std::string const head = "cat; " + std::string(2042, 'a');
  auto const pairs = ReverseLookup("x\t" + head + "你好\n", "cat");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, head);

  std::string const whole = "cat; " + std::string(2043, 'a');
  EXPECT_EQ(ReverseLookup("x\t" + whole + "你好\n", "cat")[0].second, whole);
}

TEST(LookupTest, FixedTexts) {
  test::GlossaryFile const file("你好\thello; hi\nx\tcat;\xFF\nx\tcat\n");
  struct Case {
    std::wstring selection;
    std::wstring want;
  };
  Case const cases[] = {
      {L"", kNoSelection},
      {L"   \t", kNoSelection},
      {std::wstring(101, L'a'), kNoSelection},
      {L"a\nb", kNoSelection},
      {L"a\rb", kNoSelection},
      {std::wstring(L"a\0b", 3), kNoSelection},
      {L"\xDC00", L"所选文字不可用。"},
      {L"\xD800", L"所选文字不可用。"},
      {L"你们", L"本机词典暂未收录完整词组。"},
      {L"dog", kNoEnglish},
      // Every pair skipped: an unreadable gloss, then the same headword again.
      {L"cat", kNoEnglish},
      {L" hello ", EnglishText({{L"你好", L"hello; hi"}})},
      {L"你好", kHeading + L"\r\n\r\nhello; hi"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(detail::LookupIn(file.path(), c.selection), c.want) << testing::PrintToString(c.selection);
  }
}

TEST(LookupTest, FilesThatAreNotReady) {
  std::wstring const notReady = L"本机词典未就绪，请检查安装文件。";
  EXPECT_EQ(detail::LookupIn(L"", L"hello"), notReady);
  EXPECT_EQ(detail::LookupIn(L"C:\\no such folder\\cedict.tsv", L"hello"), notReady);
  EXPECT_EQ(LookupInText("", L"hello"), notReady);
  // This reader looks only at the size: 128 MiB is read, one byte more is refused.
  test::GlossaryFile file("你好\thello\n");
  ASSERT_TRUE(file.resize(134217728));
  EXPECT_EQ(detail::LookupIn(file.path(), L"你好"), kHeading + L"\r\n\r\nhello");
  ASSERT_TRUE(file.resize(134217728 + 1));
  EXPECT_EQ(detail::LookupIn(file.path(), L"你好"), notReady);
  // A bad selection is reported before the file is looked at.
  EXPECT_EQ(detail::LookupIn(L"", L""), kNoSelection);
}

TEST(LookupTest, ChineseHeadwords) {
  // Unsorted, CR LF: the first line of the headword wins and keeps its carriage return.
  std::string const glossary = "猫\tcat\r\n你好\thello; hi\tHello!\r\n你好\tsecond\r\n";
  EXPECT_EQ(LookupInText(glossary, L"你好"), kHeading + L"\r\n\r\nhello; hi");
  EXPECT_EQ(LookupInText(glossary, L"猫"), kHeading + L"\r\n\r\ncat\r");
  // Column 2 uncut: more than 2048 bytes are shown whole.
  std::string const gloss(3000, 'g');
  EXPECT_EQ(LookupInText("长\t" + gloss + "\n", L"长"), kHeading + L"\r\n\r\n" + Wide(gloss));
  // A headword found with an unreadable gloss stops the search.
  EXPECT_EQ(LookupInText("长\t\xFF\n长\tlong\n", L"长"), L"本机词典暂未收录完整词组。");
  EXPECT_EQ(LookupInText("长\t\n", L"长"), L"本机词典暂未收录完整词组。");
}

TEST(LookupTest, EnglishEntries) {
  // At most 8 entries; the same headword is shown once and counts once.
  std::string glossary = "甲\tcat\n甲\tcat; feline\n";
  std::vector<std::pair<std::wstring, std::wstring>> want{{L"甲", L"cat"}};
  for (int i = 0; i < 10; ++i) {
    std::string const headword = "a" + std::to_string(10 + i);  // as long as 甲: file order holds
    glossary += headword + "\tcat\n";
    if (want.size() < 8) want.emplace_back(Wide(headword), L"cat");
  }
  EXPECT_EQ(LookupInText(glossary, L"cat"), EnglishText(want));

  // More than 7000 units stop after the entry that passes them.
  std::string const gloss = "cat; " + std::string(1995, 'x');
  std::string longGlossary;
  std::vector<std::pair<std::wstring, std::wstring>> longWant;
  for (char c = 'a'; c < 'h'; ++c) {
    longGlossary += std::string(1, c) + "\t" + gloss + "\n";
    if (longWant.size() < 4) longWant.emplace_back(std::wstring(1, c), Wide(gloss));
  }
  EXPECT_EQ(LookupInText(longGlossary, L"cat"), EnglishText(longWant));

  // An unreadable headword and an unreadable gloss are skipped, and so is a headword seen before; a
  // gloss cut inside a character keeps what comes before the character.
  std::string const cut = "cat; " + std::string(2042, 'a');
  EXPECT_EQ(LookupInText("\xFF\tcat\nb\tcat;\xFF\nc\t" + cut + "你\nb\tcat\n", L"Cat."),
            EnglishText({{L"c", Wide(cut)}}));
}

// A stand-in for LCMapStringEx's simplified mapping, which Wine lacks (it returns the text unchanged):
// it knows a few characters and keeps every other one, as the real mapping keeps what it cannot map.
std::wstring FoldFew(std::wstring const& text) {
  std::wstring folded = text;
  for (wchar_t& c : folded) {
    switch (c) {
      case L'國': c = L'国'; break;
      case L'學': c = L'学'; break;
      case L'習': c = L'习'; break;
      default: break;
    }
  }
  return folded;
}

TEST(LookupTest, TraditionalAndSimplifiedHeadwordsShowOnce) {
  struct Row {
    char const* name;
    std::string glossary;
    std::wstring text;  // the panel's text for "country"
  };
  Row const rows[] = {
      {"traditional first", "國家\tcountry\n国家\tcountry; nation\n", EnglishText({{L"国家", L"country"}})},
      {"simplified first", "国家\tnation; country\n國家\tcountry\n", EnglishText({{L"国家", L"nation; country"}})},
      {"other words stay", "學習\tcountry\n国\tcountry\n学习\tcountry\n",
       EnglishText({{L"国", L"country"}, {L"学习", L"country"}})},
      {"unknown to the mapping", "書\tcountry\n书\tcountry\n", EnglishText({{L"書", L"country"}, {L"书", L"country"}})},
      // A headword counts as shown before its gloss is read: an unreadable gloss hides the other form.
      {"unreadable gloss first", "國家\tcountry;\xFF\n国家\tcountry\n", kNoEnglish},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(detail::LookupEnglish(row.glossary, "country", FoldFew), row.text) << row.name;
  }
  // The platform's own mapping keeps a simplified headword as it is.
  EXPECT_EQ(detail::Simplified(L"国家"), L"国家");
}

std::wstring ShippedGlossary() {
  return common::folder_of(common::own_executable_path()) + L"\\Resources\\cedict.tsv";
}

TEST(LookupTest, AgreesWithTheInputMethodsReader) {
  std::wstring const path = ShippedGlossary();
  ime::Dictionary const dictionary(path);
  std::vector<std::string> headwords;
  for (uint64_t i = 0;; ++i) {
    std::string_view const line = dictionary.line(i);
    if (line.empty()) break;
    std::string_view const headword = line.substr(0, line.find('\t'));
    std::wstring const wide = Wide(headword);
    Selection const whole = BoundSelection(wide, 0, wide.size());
    bool const han = std::any_of(wide.begin(), wide.end(), [](wchar_t c) { return c >= 0x3400 && c <= 0x9FFF; });
    if (han && whole.start == 0 && whole.length == wide.size()) headwords.emplace_back(headword);
  }
  ASSERT_GT(headwords.size(), 1000u);
  size_t const step = headwords.size() / 500;
  for (size_t i = 0; i < 500; ++i) {
    std::string const& headword = headwords[i * step];
    std::string_view const row = dictionary.row(headword);
    EXPECT_EQ(detail::LookupIn(path, Wide(headword)), kHeading + L"\r\n\r\n" + Wide(row.substr(0, row.find('\t'))))
        << headword;
  }
  std::wstring const hello = detail::LookupIn(path, L"hello");
  EXPECT_EQ(hello.rfind(kHeading + L"\r\n\r\n", 0), 0u);
  EXPECT_NE(hello.find(L"\r\n你好\r\nhello; hi\r\n"), std::wstring::npos) << testing::PrintToString(hello);
}

}  // namespace
}  // namespace wendrake::app::learning
