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
  definitionSelectionStart = 0;
  definitionSelectionLength = 0;
  definitionTicket = {};
  if (wordPanel) ShowWindow(wordPanel, SW_HIDE);
}

}  // namespace wendrake::app
