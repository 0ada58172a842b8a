// The learning card's layout: a pure function of the client size, the DPI and the mode, so that it
// runs on every WM_SIZE of a drag and tests call it directly.
#pragma once

#include <cstdint>

namespace wendrake::app::ui {

// Values as stored.
enum class CardMode : int32_t { Waiting = 0, Translated = 1, Expanded = 2, Pill = 3 };

// Client pixels; all zero when the element is not shown.
struct CardRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(CardRect const&, CardRect const&) = default;
};

struct CardLayout {
  CardRect titleRect;
  CardRect translationRect;
  CardRect sourceLabelRect;
  CardRect sourceRect;
  CardRect noteRect;
  CardRect buttonRects[8];
  int32_t buttonCount = 0;
};

// The card passes `fullButtons` true: 5 buttons (8 expanded); false gives 4 (6 expanded).
CardLayout CalculateCardLayout(int width, int height, unsigned dpi, CardMode mode, bool fullButtons);

}  // namespace wendrake::app::ui
