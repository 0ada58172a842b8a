// The word panel's pure parts.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/app.h"
#include "app/word_panel.h"

namespace wendrake::app {
namespace {

TEST(WordPanelTest, PresentLocalMeaning) {
  std::wstring const heading = L"本机词典 · 常见词义（未按语境筛选）";
  struct Case {
    std::wstring text;
    std::wstring want;
  };
  Case const cases[] = {
      {heading + L"\r\n\r\n你好\r\nhello\r\n", L"你好\r\nhello\r\n"},
      {heading + L"\r\n\r\n", L""},
      {heading + L"\n\r\n\r\r x", L" x"},         // only line breaks go with the heading
      {heading.substr(0, 18), heading.substr(0, 18)},  // begins like the heading, but is shorter
      {L"本机词典未就绪，请检查安装文件。", L"本机词典未就绪，请检查安装文件。"},
      {L"\r\n" + heading + L"\r\nx", L"\r\n" + heading + L"\r\nx"},
  };
  for (auto const& c : cases) EXPECT_EQ(ui::PresentLocalMeaning(c.text), c.want) << testing::PrintToString(c.text);
}

using ui::CardRect;

TEST(WordPanelTest, LayoutWorkedExamplesAt96And144Dpi) {
  struct Case {
    unsigned dpi;
    int size;
    CardRect title, heading, meaning, label, sentence, note, close, readWord, readSentence, ai;
  };
  Case const cases[] = {
      {96, 420, {18, 18, 328, 34}, {18, 60, 384, 18}, {18, 90, 384, 128}, {18, 230, 384, 18}, {26, 256, 368, 48},
       {18, 320, 384, 34}, {354, 18, 48, 28}, {18, 366, 122, 36}, {148, 366, 123, 36}, {279, 366, 123, 36}},
      // The same at 144 DPI, worked out by hand: m 27, inner 576, g 12, b 54.
      {144, 630, {27, 27, 492, 51}, {27, 90, 576, 27}, {27, 135, 576, 192}, {27, 345, 576, 27}, {39, 384, 552, 72},
       {27, 480, 576, 51}, {531, 27, 72, 42}, {27, 549, 184, 54}, {223, 549, 184, 54}, {419, 549, 184, 54}},
  };
  for (auto const& c : cases) {
    ui::WordLayout const layout = ui::CalculateWordLayout(c.size, c.size, c.dpi);
    EXPECT_TRUE(layout.sentenceShown) << c.dpi;
    EXPECT_EQ(layout.titleRect, c.title) << c.dpi;
    EXPECT_EQ(layout.headingRect, c.heading) << c.dpi;
    EXPECT_EQ(layout.meaningRect, c.meaning) << c.dpi;
    EXPECT_EQ(layout.sentenceLabelRect, c.label) << c.dpi;
    EXPECT_EQ(layout.sentenceRect, c.sentence) << c.dpi;
    EXPECT_EQ(layout.noteRect, c.note) << c.dpi;
    EXPECT_EQ(layout.closeRect, c.close) << c.dpi;
    EXPECT_EQ(layout.readWordRect, c.readWord) << c.dpi;
    EXPECT_EQ(layout.readSentenceRect, c.readSentence) << c.dpi;
    EXPECT_EQ(layout.aiRect, c.ai) << c.dpi;
  }
}

TEST(WordPanelTest, LayoutBelow330DipsAndNarrow) {
  // 329 DIPs high: no sentence section, the meaning ends 8 DIPs above the note.
  for (unsigned const dpi : {96u, 144u}) {
    int const height = MulDiv(329, static_cast<int>(dpi), 96);
    ui::WordLayout const layout = ui::CalculateWordLayout(MulDiv(420, static_cast<int>(dpi), 96), height, dpi);
    EXPECT_FALSE(layout.sentenceShown) << dpi;
    EXPECT_EQ(layout.sentenceRect, CardRect{}) << dpi;
    EXPECT_EQ(layout.sentenceLabelRect, CardRect{}) << dpi;
    EXPECT_EQ(layout.meaningRect.y + layout.meaningRect.height, layout.noteRect.y - MulDiv(8, static_cast<int>(dpi), 96))
        << dpi;
    EXPECT_TRUE(ui::CalculateWordLayout(MulDiv(420, static_cast<int>(dpi), 96), height + 1, dpi).sentenceShown) << dpi;
  }
  // Inner width below 240 DIPs: two columns, AI under 读单词.
  ui::WordLayout const narrow = ui::CalculateWordLayout(250, 420, 96);
  EXPECT_EQ(narrow.readWordRect, (CardRect{18, 322, 103, 36}));
  EXPECT_EQ(narrow.readSentenceRect, (CardRect{129, 322, 103, 36}));
  EXPECT_EQ(narrow.aiRect, (CardRect{18, 366, 103, 36}));
  // A tiny client area gives no negative size.
  ui::WordLayout const tiny = ui::CalculateWordLayout(10, 10, 144);
  for (CardRect const& r : {tiny.titleRect, tiny.meaningRect, tiny.noteRect, tiny.sentenceRect, tiny.aiRect}) {
    EXPECT_GE(r.width, 0);
    EXPECT_GE(r.height, 0);
  }
}

TEST(WordPanelTest, PlacementBesideTheCard) {
  RECT const work{0, 0, 1920, 1040};
  struct Case {
    unsigned dpi;
    RECT card;
    RECT want;
  };
  Case const cases[] = {
      {96, {1000, 600, 1380, 800}, {568, 380, 988, 800}},   // left of it, bottoms aligned
      {144, {1000, 600, 1570, 900}, {352, 270, 982, 900}},
      {96, {400, 600, 780, 800}, {400, 168, 820, 588}},     // no room on the left: above it
      {96, {432, 600, 812, 800}, {0, 380, 420, 800}},       // exactly room on the left
      {96, {0, 0, 380, 200}, {0, 0, 420, 420}},             // at the top: fitted, over the card
      {144, {10, 100, 580, 400}, {10, 0, 640, 630}},
  };
  for (auto const& c : cases) {
    RECT const got = ui::PlaceWordPanel(c.card, work, c.dpi);
    EXPECT_EQ((std::array{got.left, got.top, got.right, got.bottom}),
              (std::array{c.want.left, c.want.top, c.want.right, c.want.bottom}))
        << c.dpi << " " << c.card.left << "," << c.card.top;
  }
}

}  // namespace
}  // namespace wendrake::app
