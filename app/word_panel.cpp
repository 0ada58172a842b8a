// The word panel's state that the rest of the companion relies on, and how a local meaning is shown.
#include "app/word_panel.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/toolkit.h"

namespace wendrake::app {

void App::CloseDefinition() {
  ++definitionGeneration;  // queued lookups and definitions of this panel are stale now
  definitionOpen = false;
  definitionPending = false;
  definitionWord.clear();
  definitionSentence.clear();
  definitionSelection = {};
  definitionTicket = {};
  if (wordPanel) ShowWindow(wordPanel, SW_HIDE);
}

// The word panel opens nothing yet: a click on a word, 查词 and the edit menu end here.
void App::OpenDefinition(HWND, learning::Selection) {}

namespace ui {

WordLayout CalculateWordLayout(int width, int height, unsigned dpi) {
  auto const s = [dpi](int dips) { return detail::Scale(dips, dpi); };
  int32_t const w = std::max(0, width);
  int32_t const h = std::max(0, height);
  WordLayout layout;
  int32_t const m = std::min(std::min(w, h) / 4, s(18));
  int32_t const inner = std::max(0, w - 2 * m);
  int32_t const g = s(8);
  int32_t const b = s(36);

  // One row of three buttons, or two columns of two rows when the panel is narrow.
  bool const wide = inner >= s(240);
  int32_t const columns = wide ? 3 : 2;
  int32_t const buttonsTop = wide ? std::max(m, h - m - b) : std::max(m, h - m - 2 * b - g);
  int32_t const a = std::max(0, inner - (columns - 1) * g);
  auto const column = [&](int32_t c, int32_t y) {
    int32_t const left = c * a / columns;
    return CardRect{m + c * g + left, y, (c + 1) * a / columns - left, b};
  };
  layout.readWordRect = column(0, buttonsTop);
  layout.readSentenceRect = column(1, buttonsTop);
  layout.aiRect = wide ? column(2, buttonsTop) : column(0, buttonsTop + b + g);

  int32_t const u = std::min(inner, s(48));
  layout.closeRect = {m + inner - u, m, u, s(28)};
  int32_t const n = std::min(std::max(0, buttonsTop - m - s(12)), s(34));
  int32_t const noteTop = std::max(m, buttonsTop - n - s(12));
  layout.noteRect = {m, noteTop, inner, n};
  layout.titleRect = {m, m, std::max(0, inner - u - g), s(34)};
  layout.headingRect = {m, m + s(34) + g, inner, s(18)};
  int32_t const meaningTop = m + s(34) + g + s(18) + s(12);

  int32_t meaningEnd = noteTop - g;
  layout.sentenceShown = h >= s(330);
  if (layout.sentenceShown) {
    int32_t const room = noteTop - meaningTop;
    int32_t const sentence = room < 3 ? 0 : std::min(s(48), room / 3);
    int32_t const sentenceTop = std::max(meaningTop, noteTop - sentence - s(16));
    int32_t const labelTop = std::max(meaningTop, sentenceTop - s(18) - g);
    layout.sentenceLabelRect = {m, labelTop, inner, s(18)};
    layout.sentenceRect = {m + s(8), sentenceTop, std::max(0, inner - s(16)), sentence};
    meaningEnd = labelTop - s(12);
  }
  layout.meaningRect = {m, meaningTop, inner, std::max(0, meaningEnd - meaningTop)};
  return layout;
}

RECT PlaceWordPanel(RECT const& card, RECT const& work, unsigned dpi) {
  int const size = detail::Scale(420, dpi);
  int const gap = detail::Scale(12, dpi);
  RECT rect{};
  if (card.left - gap - size >= work.left) {
    rect = {card.left - gap - size, card.bottom - size, card.left - gap, card.bottom};
  } else {
    rect = {card.left, card.top - gap - size, card.left + size, card.top - gap};
  }
  return detail::FitToWorkArea(rect, work);
}

std::wstring PresentLocalMeaning(std::wstring text) {
  // The heading line of a local meaning; the panel shows its own heading above the meaning.
  constexpr std::wstring_view kHeading = L"本机词典 · 常见词义（未按语境筛选）";
  if (text.compare(0, kHeading.size(), kHeading) != 0) return text;
  size_t end = kHeading.size();
  while (end < text.size() && (text[end] == L'\r' || text[end] == L'\n')) ++end;
  return text.erase(0, end);
}

}  // namespace ui

}  // namespace wendrake::app
