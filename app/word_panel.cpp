// The word panel's state that the rest of the companion relies on.
#include <windows.h>

#include "app/app.h"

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

}  // namespace wendrake::app
