// Keeping the windows consistent with the round, the two switches and the work in flight.
#include <windows.h>

#include <algorithm>

#include "app/app.h"

namespace wendrake::app {

// Drops the round's results and the work tied to them. With clearSource true it also forgets the
// source window, the stream and the text, so the round starts over and the card is hidden.
void App::Invalidate(bool clearSource) {
  StopTimer(kTranslateTimer);
  StopSpeech();
  CloseDefinition();
  retryTranslation = false;
  // The raised revision and the current cloud switch are published through sharedRevision and
  // cloudAllowed.
  ++round.revision;
  if (clearSource) {
    round.source = {};
    round.stream.clear();
    round.generation = 0;
    round.composing = false;
    round.text.clear();
  }
  round.translation.clear();
  roundMessage.clear();
  sharedRevision.exchange(round.revision);
  cloudAllowed.exchange(cloudLearning);
  if (translationField) SetWindowTextW(translationField, L"");
  if (clearSource) {
    if (sourceField) SetWindowTextW(sourceField, L"");
    if (card) ShowWindow(card, SW_HIDE);
  }
  // The card is hidden whenever cloud learning is off, even when the source is kept.
  if (!cloudLearning && card) ShowWindow(card, SW_HIDE);
  // UpdateControls ends in RefreshCard, which can show the card again, for example as the pill
  // once a caller has set cardWaiting.
  UpdateControls();
}

// Only computes the enabled states and texts; UpdateControls applies them to the windows.
detail::ControlRecord App::Controls() const {
  detail::ControlRecord record;
  record.autoTranslateBox = cloudLearning;
  record.translate = cloudLearning && round.source.processId != 0 && !round.composing && !round.text.empty() &&
                     !translationPending;
  record.resultCommands = !round.translation.empty();
  // A definition counts only while it is open, its ticket belongs to the current round, no input
  // has arrived since it opened, and its source is still in the foreground.
  bool const live = definitionOpen && round.IsCurrent(definitionTicket) && inputSerial == definitionSerial &&
                    SourceIsForeground(definitionTicket.source);
  // The word can be read only if it holds at least one ASCII letter: "run" qualifies, "你好" does
  // not.
  record.readWord = live && std::any_of(definitionWord.begin(), definitionWord.end(), [](wchar_t c) {
                      return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
                    });
  record.readSentence = live && !definitionSentence.empty();
  record.define = live && !definitionSentence.empty() && cloudLearning && !definitionPending;
  record.status = StateMessage();
  // A round's own message takes the note's place; otherwise the note repeats the status.
  record.note = roundMessage.empty() ? record.status : roundMessage;
  return record;
}

void App::UpdateControls() {
  detail::ControlRecord const record = Controls();
  auto const enable = [](HWND control, bool enabled) {
    if (control) EnableWindow(control, enabled);
  };
  enable(autoTranslateBox, record.autoTranslateBox);
  // Always enabled, so cloud learning can be turned back on.
  enable(cloudLearningBox, true);
  enable(translateButton, record.translate);
  for (HWND control : {copyButton, favouriteButton, readButton, lookupButton}) enable(control, record.resultCommands);
  enable(readWordButton, record.readWord);
  enable(readSentenceButton, record.readSentence);
  enable(aiButton, record.define);
  SetStatusText(statusField, record.status);
  SetStatusText(noteField, record.note);
  RefreshCard();
}

// The checks run in order: cloud off first, then composing, then the auto-translate switch.
std::wstring App::StateMessage() const {
  if (!cloudLearning) return kCloudLearningOff;
  if (round.composing) return L"正在输入，选词完成后再翻译。";
  if (autoTranslate) return L"自动翻译已开启。";
  return L"自动翻译已关闭，可点击“翻译”。";
}

void App::ShowSettings() {
  // Ends the round and hides the card before the settings window is brought to the front.
  Invalidate(true);
  ConstrainWindow(settingsWindow);
  ShowWindow(settingsWindow, IsIconic(settingsWindow) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(settingsWindow);
}

}  // namespace wendrake::app
