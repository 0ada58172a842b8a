// The word panel's layout and placement: pure functions of sizes, rectangles and the DPI, so that they
// run on every WM_SIZE of a drag and tests call them directly.
#pragma once

#include <windows.h>

#include "app/card.h"

namespace wendrake::app::ui {

// Client pixels; the sentence section's rectangles are zero when it is hidden.
struct WordLayout {
  CardRect titleRect;
  CardRect headingRect;
  CardRect meaningRect;
  CardRect sentenceLabelRect;
  CardRect sentenceRect;
  CardRect noteRect;
  CardRect closeRect;
  CardRect readWordRect;
  CardRect readSentenceRect;
  CardRect aiRect;
  bool sentenceShown = false;
};

// The panel's controls for a client size at the panel's DPI.
WordLayout CalculateWordLayout(int width, int height, unsigned dpi);

// The panel's window rectangle on opening, at the card's DPI: 420 x 420 DIPs, 12 DIPs left of the card
// with the bottoms aligned, else above it left-aligned; then fitted into the work area.
RECT PlaceWordPanel(RECT const& card, RECT const& work, unsigned dpi);

}  // namespace wendrake::app::ui
