// The UI thread's inbox: what the pipe, worker, speech and release threads report, applied in order
// to the learning round, the card, the automatic-translation timer, the reading and the update state.
#include <windows.h>

#include <algorithm>

#include "app/app.h"
#include "app/toolkit.h"
#include "common/text.h"

namespace wendrake::app {

namespace {

// Longest message, in UTF-16 units, that Cut passes on to the round's status line. A longer
// service message is truncated to this length.
constexpr size_t kMessageUnits = 200;
// Largest translation, in UTF-8 bytes, that is stored in round.translation. A longer one is
// reported as unusable instead of being shown.
constexpr size_t kMaxTranslationBytes = 32768;

// Keeps at most the first kMessageUnits units. For example, a 250-unit message comes back as its
// first 200 units, and a 30-unit message comes back unchanged.
std::wstring Cut(std::wstring text) {
  if (text.size() > kMessageUnits) text.resize(kMessageUnits);
  return text;
}

}  // namespace

// Every failure becomes an empty string: empty input, a conversion that yields no value, or an
// exception thrown during the conversion.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  try {
    return common::utf8_to_wide(utf8).value_or(std::wstring{});
  } catch (...) {
    return {};
  }
}

// FILETIME counts 100 ns ticks from its own epoch. Dividing by 10,000,000 gives seconds, and
// subtracting 11,644,473,600 (the seconds between that epoch and the Unix epoch) gives Unix time.
int64_t UnixNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves into one 64-bit tick count, high half first.
  uint64_t const ticks = uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

// Called from any thread. A full inbox makes room by dropping its oldest queued input and never
// drops a result event. With no input queued, a result is still appended past kInboxLimit, but a
// new input is refused.
void App::Post(UiEvent event) {
  std::lock_guard lock(inboxMutex);
  // Once exiting is set, nothing more is queued.
  if (exiting) return;
  bool const input = event.kind == UiEvent::Input;
  if (inbox.size() >= kInboxLimit) {
    auto const oldest = std::find_if(inbox.begin(), inbox.end(), [](UiEvent const& e) { return e.kind == UiEvent::Input; });
    if (oldest != inbox.end()) {
      // Remembers the highest serial thrown away, so that DrainInbox can count it as drained.
      discardedSerial = std::max(discardedSerial, oldest->inputSerial);
      inbox.erase(oldest);
    } else if (input) {
      return;
    }
  }
  inbox.push_back(std::move(event));
  // An input takes its number only once it is queued: a number taken for a dropped input would keep
  // inputSerial ahead of drainedSerial, and translating and looking up would wait for it until the
  // next packet.
  if (input) inbox.back().inputSerial = ++inputSerial;
  // Sent while still holding the lock. It asks the settings window's thread to drain; a drain that
  // finds the inbox empty only updates drainedSerial.
  PostMessageW(settingsWindow, kDrainMessage, 0, 0);
}

// Swaps the whole inbox out under the lock, then applies the events without holding it. Posts from
// other threads are not blocked while the handlers run, and events are applied in the order they
// were queued.
void App::DrainInbox() {
  std::deque<UiEvent> taken;
  {
    std::lock_guard lock(inboxMutex);
    taken.swap(inbox);
    // Every waiting input is newer than one removed for room, so none is skipped by counting it.
    drainedSerial = std::max(drainedSerial, discardedSerial);
  }
  for (UiEvent& event : taken) {
    // Checked before each event: once exiting is set, the rest of the taken batch is discarded
    // unapplied.
    if (exiting) return;
    switch (event.kind) {
      case UiEvent::Input: ApplyInput(event); break;
      case UiEvent::Translation: ApplyTranslation(event); break;
      case UiEvent::LocalMeaning:
      case UiEvent::AiMeaning: ApplyMeaning(event); break;
      case UiEvent::SpeechState: ApplySpeech(event); break;
      case UiEvent::ReleaseEvent: ApplyRelease(event); break;
      default: break;
    }
  }
}

// A round can be translated only when it has a sender, its last accepted packet was not a Preedit,
// and it has text.
bool App::RoundReady() const { return round.source.processId != 0 && !round.composing && !round.text.empty(); }

void App::ApplyInput(UiEvent& event) {
  // Recorded before Apply, even for a packet that Apply refuses. Otherwise StartTranslation would
  // keep seeing inputSerial ahead of drainedSerial.
  drainedSerial = std::max(drainedSerial, event.inputSerial);
  BrokerInput const& input = event.input;
  if (!round.Apply(input, input.source, SourceIsForeground(input.source))) return;
  StopSpeech();
  CloseDefinition();
  // These atomics are the copies that the worker's predicates read. Changing them here makes every
  // running job of the old round stop being wanted.
  sharedRevision.exchange(round.revision);
  cloudAllowed.exchange(cloudLearning);
  StopTimer(kTranslateTimer);
  retryTranslation = false;
  roundMessage.clear();
  detail::SetText(translationField, L"");
  detail::SetText(sourceField, Wide(round.text));
  if (!round.text.empty() && cloudLearning) {
    // A dismissed or waiting card returns only for an input newer than the dismissal that is also
    // the newest one posted. An older input still in the queue leaves the card hidden.
    if ((cardDismissed || cardWaiting) && event.inputSerial > dismissSerial && event.inputSerial == inputSerial) {
      cardDismissed = false;
      cardWaiting = false;
    }
    inputPoint = {input.x, input.y};
    UpdateControls();
    StopTimer(kTranslateTimer);
    if (!cardDismissed && !cardWaiting && autoTranslate && cloudLearning && RoundReady()) {
      // Every accepted input stops and restarts the timer, so input arriving less than 900 ms
      // apart keeps pushing automatic translation back.
      StartTimer(kTranslateTimer, 900);
    }
    return;
  }
  // The card is hidden when there is no text or cloud learning is off.
  if (card) ShowWindow(card, SW_HIDE);
  UpdateControls();
}

// translationPending is cleared whatever the result. The result counts only when its ticket still
// matches the round, no newer input was posted, and the sender is still in front.
void App::ApplyTranslation(UiEvent& event) {
  translationPending = false;
  bool const current = round.IsCurrent(event.ticket) && inputSerial == event.inputSerial &&
                       SourceIsForeground(event.ticket.source);
  services::LearningResult const& result = event.translation;
  if (cloudLearning && current) {
    if (result.ok) {
      std::string const utf8 = common::wide_to_utf8(result.text).value_or(std::string{});
      // Only non-empty, valid UTF-8 of at most kMaxTranslationBytes is shown. A conversion failure
      // or oversize text shows kTranslationUnusable instead.
      if (!utf8.empty() && utf8.size() <= kMaxTranslationBytes && IsValidUtf8(utf8) && round.IsCurrent(event.ticket)) {
        round.translation = utf8;
        detail::SetText(translationField, result.text);
        roundMessage = kTranslationShown;
      } else {
        roundMessage = kTranslationUnusable;
      }
    } else {
      roundMessage = result.message.empty() ? std::wstring(kTranslationFailed) : Cut(result.message);
    }
  } else if (current && !result.ok && !result.message.empty()) {
    roundMessage = Cut(result.message);
  }
  UpdateControls();
  // A request made while this translation was pending (retryTranslation, set by StartTranslation)
  // is started now, if conditions still allow it.
  if (retryTranslation && autoTranslate && cloudLearning && RoundReady()) {
    retryTranslation = false;
    StartTranslation();
  }
}

// Results for an earlier definition generation, a closed panel, a changed round, a newer input or
// a sender no longer in front are dropped. Only the AI result ends definitionPending.
void App::ApplyMeaning(UiEvent& event) {
  if (event.definitionGeneration != definitionGeneration || !definitionOpen || !round.IsCurrent(definitionTicket) ||
      inputSerial != definitionSerial || !SourceIsForeground(definitionTicket.source)) {
    return;
  }
  if (event.kind == UiEvent::LocalMeaning) {
    detail::SetText(meaningField, ui::PresentLocalMeaning(event.localMeaning));
  } else {
    definitionPending = false;
    services::DefinitionResult const& definition = event.definition;
    if (definition.ok) {
      detail::SetText(wordHeading, definition.uncertain ? L"AI 语境释义 · 语境不确定" : L"AI 语境释义 · 学习参考");
      detail::SetText(meaningField, definition.expression + L" · " + definition.partOfSpeech + L"\r\n\r\n" +
                                definition.meaning + L"\r\n\r\n" + definition.explanation);
    }
    // The note is written on failure too, so a failure text appears even though the meaning is
    // left as it was.
    detail::SetText(aiNoteField, definition.message);
  }
  UpdateControls();
  LayoutWord();
}

void App::ApplySpeech(UiEvent& event) {
  learning::SpeechEvent const& report = event.speech;
  // Reports for an earlier reading request are ignored. Only the button of the kind now playing
  // offers to stop.
  if (report.request != speechRequest) return;
  speechPlaying = report.playing;
  if (!report.message.empty()) detail::SetText(definitionOpen ? aiNoteField : noteField, report.message);
  detail::SetText(readWordButton, speechPlaying && speechKind == 2 ? L"停止朗读" : L"读单词");
  detail::SetText(readSentenceButton, speechPlaying && speechKind == 3 ? L"停止朗读" : L"读整句");
  if (readButton) InvalidateRect(readButton, nullptr, TRUE);
}

void App::ApplyRelease(UiEvent& event) {
  using services::release::Event;
  Event& release = event.release;
  SetStatusText(updateStatusField, release.message);
  switch (release.kind) {
    case Event::UpdateCheck:
      // A check asked for in the tray menu is answered where the user can see it: the update page.
      if (release.userInitiated && updateCheckFromTray) {
        updateCheckFromTray = false;
        ShowUpdatePage();
      }
      if (release.status == Event::Done) {
        heldRelease.reset();
        if (installButton) EnableWindow(installButton, FALSE);
      } else if (release.status == Event::Available && release.release) {
        heldRelease = *release.release;
        if (installButton) EnableWindow(installButton, !installing);
        // A balloon appears only for background checks and once per version; a repeated automatic
        // check reporting the same version stays silent.
        if (!release.userInitiated && heldRelease->version != balloonedVersion) {
          balloonedVersion = heldRelease->version;
          ReleaseBalloon(L"言屿有新版本", L"从托盘打开设置，查看更新内容并安装。");
        }
      }
      break;
    case Event::Install:
      installing = false;
      // After an install attempt, the button is enabled again only while a release is still held.
      if (installButton) EnableWindow(installButton, heldRelease.has_value());
      if (release.status == Event::Launched) {
        SetStatusText(updateStatusField,
                L"更新包已校验并打开安装器。请保存工作并完成安装；安装后注销重新登录，让各应用加载新版本。");
      }
      break;
    case Event::NoticeCheck: {
      int64_t const now = Now();
      // A request from the tray menu is answered where the user can see it: by the notices window,
      // or, with none or a failed check, by the settings window's update page and its status line.
      bool const trayAsked = release.userInitiated && noticesRequested && noticesFromTray;
      if (release.userInitiated) noticesFromTray = false;
      // Notices are replaced only by a successful check whose validity lies in the future.
      // Otherwise the old ones stay until their own validity lapses.
      if (release.status == Event::Done && release.validUntil > now) {
        notices = std::move(release.notices);
        noticesValidUntil = release.validUntil;
        detail::SetText(noticesButton,
                release.unread != 0 ? L"公告（" + std::to_wstring(release.unread) + L"）" : std::wstring(L"查看公告"));
        if (release.userInitiated) {
          if (noticesRequested) {
            noticesRequested = false;
            if ((trayAsked || SettingsIsForeground()) && !notices.empty()) {
              OpenNoticeWindow();
            } else if (trayAsked) {
              ShowUpdatePage();
            }
          }
        } else if (release.unread != 0) {
          std::string ids;
          // The ids are joined with ';', for example "a;b;". A balloon is shown only when this
          // string differs from the last one ballooned.
          for (auto const& notice : notices) ids += notice.id + ";";
          if (ids != balloonedNotices) {
            balloonedNotices = ids;
            ReleaseBalloon(L"言屿有新公告", L"从托盘打开设置，点公告查看。");
          }
        }
      } else {
        if (release.userInitiated) noticesRequested = false;
        if (noticesValidUntil <= now) {
          notices.clear();
          noticesValidUntil = 0;
          detail::SetText(noticesButton, L"查看公告");
        }
        if (trayAsked) ShowUpdatePage();
      }
      break;
    }
    default: break;
  }
}

void CALLBACK App::ForegroundEvent(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  // The hook does no work itself: it only posts kForegroundMessage to the settings window,
  // reaching the app through activeApp_.
  if (activeApp_ && !activeApp_->exiting) PostMessageW(activeApp_->settingsWindow, kForegroundMessage, 0, 0);
}

void App::CheckForeground() {
  // A round whose sender has lost the foreground is ended through Invalidate(true).
  if (round.source.processId != 0 && !SourceIsForeground(round.source)) Invalidate(true);
}

}  // namespace wendrake::app
