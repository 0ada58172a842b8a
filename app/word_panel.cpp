// The word panel's state that the rest of the companion relies on, and how a local meaning is shown.
#include <windows.h>

#include <string>
#include <string_view>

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

namespace ui {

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
