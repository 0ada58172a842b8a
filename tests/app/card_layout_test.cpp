// The learning card's layout arithmetic, and what a click or a selection in its fields means.
#include "app/card.h"

#include <gtest/gtest.h>

#include <string>

#include "app/lookup.h"

namespace wendrake::app {
namespace {

using ui::CalculateCardLayout;
using ui::CardLayout;
using ui::CardMode;
using ui::CardRect;

std::string Show(CardRect const& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + ")";
}

TEST(CardLayoutTest, WorkedExamplesAt96And144Dpi) {
  struct Row {
    char const* name;
    int width, height;
    unsigned dpi;
    CardMode mode;
    CardRect title, translation, label, source, note;
    int buttons;
    CardRect first, last;
  };
  CardRect const none{};
  Row const rows[] = {
      {"translated 400x176", 400, 176, 96, CardMode::Translated, {12, 12, 376, 18}, {12, 36, 376, 50}, none,
       {12, 92, 376, 18}, {12, 116, 376, 18}, 5, {12, 140, 70, 24}, {317, 140, 71, 24}},
      {"waiting 400x92", 400, 92, 96, CardMode::Waiting, {12, 12, 376, 18}, none, none, none, {12, 35, 376, 18}, 5,
       {12, 56, 70, 24}, {317, 56, 71, 24}},
      // S(12) = 18, S(6) = 9, S(18) = 27, S(24) = 36; vGap is 138 / 24 = 5.
      {"waiting 600x138 at 144", 600, 138, 144, CardMode::Waiting, {18, 18, 564, 27}, none, none, none,
       {18, 52, 564, 27}, 5, {18, 84, 105, 36}, {476, 84, 106, 36}},
      {"translated 600x264 at 144", 600, 264, 144, CardMode::Translated, {18, 18, 564, 27}, {18, 54, 564, 75}, none,
       {18, 138, 564, 27}, {18, 174, 564, 27}, 5, {18, 210, 105, 36}, {476, 210, 106, 36}},
      // 8 * 58 + 7 * 6 = 506 > 496, so two rows of four.
      {"expanded 520x360", 520, 360, 96, CardMode::Expanded, {12, 12, 496, 18}, {12, 36, 496, 113},
       {12, 155, 496, 18}, {12, 179, 496, 75}, {12, 260, 496, 28}, 8, {12, 294, 119, 24}, {388, 324, 120, 24}},
  };
  for (auto const& row : rows) {
    CardLayout const l = CalculateCardLayout(row.width, row.height, row.dpi, row.mode, true);
    EXPECT_EQ(l.titleRect, row.title) << row.name << " title " << Show(l.titleRect);
    EXPECT_EQ(l.translationRect, row.translation) << row.name << " translation " << Show(l.translationRect);
    EXPECT_EQ(l.sourceLabelRect, row.label) << row.name << " label " << Show(l.sourceLabelRect);
    EXPECT_EQ(l.sourceRect, row.source) << row.name << " source " << Show(l.sourceRect);
    EXPECT_EQ(l.noteRect, row.note) << row.name << " note " << Show(l.noteRect);
    EXPECT_EQ(l.buttonCount, row.buttons) << row.name;
    EXPECT_EQ(l.buttonRects[0], row.first) << row.name << " first " << Show(l.buttonRects[0]);
    EXPECT_EQ(l.buttonRects[row.buttons - 1], row.last) << row.name << " last " << Show(l.buttonRects[row.buttons - 1]);
  }
  // The worked example's row: 70, 70, 71, 70, 71 wide with 6-pixel gaps.
  CardLayout const translated = CalculateCardLayout(400, 176, 96, CardMode::Translated, true);
  int const xs[] = {12, 88, 164, 241, 317};
  int const widths[] = {70, 70, 71, 70, 71};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(translated.buttonRects[i].x, xs[i]) << i;
    EXPECT_EQ(translated.buttonRects[i].width, widths[i]) << i;
  }
  EXPECT_EQ(CalculateCardLayout(112, 36, 96, CardMode::Pill, true).buttonRects[0], (CardRect{8, 6, 96, 24}));
  EXPECT_EQ(CalculateCardLayout(168, 54, 144, CardMode::Pill, true).buttonRects[0], (CardRect{12, 9, 144, 36}));
  // A dpi of 0 is read as 96.
  EXPECT_EQ(CalculateCardLayout(400, 176, 0, CardMode::Translated, true).noteRect, (CardRect{12, 116, 376, 18}));
}

TEST(CardLayoutTest, ColumnsFallBackByTheRoomLeft) {
  struct Row {
    int width;
    unsigned dpi;
    CardMode mode;
    bool full;
    int columns;
  };
  Row const rows[] = {
      // 280 wide: inner 256 >= 4 * 58 + 3 * 6 = 250.
      {280, 96, CardMode::Expanded, true, 4},
      {273, 96, CardMode::Expanded, true, 2},   // inner 249: four no longer fit
      {280, 96, CardMode::Waiting, true, 4},    // five do not fit either
      {338, 96, CardMode::Waiting, true, 5},    // inner 314 = 5 * 58 + 4 * 6
      {337, 96, CardMode::Waiting, true, 4},
      {224, 96, CardMode::Expanded, false, 3},  // inner 200 >= 3 * 58 + 2 * 6 = 186
      {224, 96, CardMode::Waiting, false, 2},   // three only for the expanded card
      {280, 96, CardMode::Expanded, false, 3},  // four is no choice without fullButtons
      {100, 96, CardMode::Waiting, true, 1},
      {420, 144, CardMode::Expanded, true, 4},  // S(58) = 87: 4 * 87 + 3 * 9 = 375 <= 384
  };
  for (auto const& row : rows) {
    CardLayout const l = CalculateCardLayout(row.width, 260, row.dpi, row.mode, row.full);
    int columns = 1;
    while (columns < l.buttonCount && l.buttonRects[columns].y == l.buttonRects[0].y) ++columns;
    EXPECT_EQ(columns, row.columns) << row.width << "@" << row.dpi << " full " << row.full;
  }
  EXPECT_EQ(CalculateCardLayout(400, 260, 96, CardMode::Expanded, false).buttonCount, 6);
  EXPECT_EQ(CalculateCardLayout(400, 260, 96, CardMode::Translated, false).buttonCount, 4);
  // Too little room: zero sizes, never negative ones.
  CardLayout const tiny = CalculateCardLayout(-5, 0, 96, CardMode::Translated, true);
  EXPECT_EQ(tiny.translationRect, CardRect{});
  EXPECT_EQ(tiny.buttonRects[0].height, 0);
}

TEST(CardLayoutTest, SweepStaysInsideTheClientArea) {
  CardMode const modes[] = {CardMode::Waiting, CardMode::Translated, CardMode::Expanded, CardMode::Pill};
  auto const inside = [](CardRect const& r, int w, int h) {
    return r.width >= 0 && r.height >= 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= w && r.y + r.height <= h;
  };
  int failures = 0;
  for (int w = 0; w <= 1000 && failures < 10; w += 7) {
    for (int h = 0; h <= 1000 && failures < 10; h += 7) {
      for (CardMode mode : modes) {
        for (bool full : {true, false}) {
          for (unsigned dpi : {96u, 144u}) {
            CardLayout const l = CalculateCardLayout(w, h, dpi, mode, full);
            std::string const where = std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(dpi) +
                                      " mode " + std::to_string(static_cast<int>(mode)) + " full " +
                                      std::to_string(full);
            bool ok = true;
            for (CardRect const& r : {l.titleRect, l.translationRect, l.sourceLabelRect, l.sourceRect, l.noteRect}) {
              ok = ok && inside(r, w, h);
            }
            for (int i = 0; i < l.buttonCount; ++i) ok = ok && inside(l.buttonRects[i], w, h);
            if (mode != CardMode::Pill && l.buttonRects[0].height > 0) {
              // Every full row runs from the left pad to the right one: its widths and equal gaps
              // add up to the inner width.
              int columns = 1;
              while (columns < l.buttonCount && l.buttonRects[columns].y == l.buttonRects[0].y) ++columns;
              int const gap = columns > 1 ? l.buttonRects[1].x - l.buttonRects[0].x - l.buttonRects[0].width : 0;
              for (int first = 0; first + columns <= l.buttonCount; first += columns) {
                int sum = 0;
                for (int c = 0; c < columns; ++c) {
                  CardRect const& b = l.buttonRects[first + c];
                  sum += b.width;
                  if (c > 0) ok = ok && b.x - l.buttonRects[first + c - 1].x - l.buttonRects[first + c - 1].width == gap;
                }
                ok = ok && l.buttonRects[first].x == l.noteRect.x;
                ok = ok && sum + (columns - 1) * gap == l.noteRect.width;
              }
            }
            if (!ok) {
              ++failures;
              ADD_FAILURE() << where;
            }
          }
        }
      }
    }
  }
}

TEST(CardSelectionTest, WordsAndSelections) {
  std::wstring const text = L"I don't like re-use -- or well\u2019s ends.";
  struct Word {
    uint64_t position;
    uint64_t start, length;
  };
  Word const words[] = {
      {0, 0, 1},    // "I"
      {4, 2, 5},    // inside the contraction: "don't"
      {1, 0, 0},    // a space
      {14, 13, 6},  // inside a compound: "re-use"
      {15, 0, 0},   // on its hyphen
      {21, 0, 0},   // a hyphen
      {28, 26, 6},  // "well’s"
      {37, 0, 0},   // the full stop
      {99, 0, 0},   // past the end
  };
  for (auto const& w : words) {
    learning::Selection const s = learning::WordAt(text, w.position);
    EXPECT_EQ(s.start, w.start) << w.position;
    EXPECT_EQ(s.length, w.length) << w.position;
  }
  EXPECT_EQ(learning::WordAt(std::wstring(101, L'a'), 50).length, 0u);
  EXPECT_EQ(learning::WordAt(std::wstring(100, L'a'), 50).length, 100u);

  struct Bound {
    std::wstring text;
    uint64_t start, end;
    uint64_t wantStart, wantLength;
  };
  Bound const bounds[] = {
      {L"  green tea ", 0, 12, 2, 9},
      {L"green", 3, 3, 0, 0},            // empty
      {L"green", 0, 6, 0, 0},            // past the end
      {L"a\r\nb", 0, 4, 0, 0},           // two lines
      {std::wstring(101, L'x'), 0, 101, 0, 0},
      {std::wstring(102, L'x'), 1, 101, 1, 100},
      {L"\tgreen\ttea\n", 0, 11, 1, 9},  // tabs inside are kept
      {L"a\rb", 0, 3, 0, 0},
      {L"a\nb", 0, 3, 0, 0},
      {std::wstring(L"a\0b", 3), 0, 3, 0, 0},
      {L"\xDC00x", 0, 2, 0, 2},          // a lone low surrogate at 0 splits nothing
      {L"x\U0001F600y", 2, 4, 0, 0},     // starts inside a surrogate pair
      {L"x\U0001F600y", 0, 2, 0, 0},     // ends inside it
      {L"x\U0001F600y", 0, 3, 0, 3},
  };
  for (auto const& b : bounds) {
    learning::Selection const s = learning::BoundSelection(b.text, b.start, b.end);
    EXPECT_EQ(s.start, b.wantStart) << b.start << ".." << b.end;
    EXPECT_EQ(s.length, b.wantLength) << b.start << ".." << b.end;
  }
}

}  // namespace
}  // namespace wendrake::app
