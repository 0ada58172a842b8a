// The worker thread and its jobs, the still-wanted predicates, and starting a translation or a
// reading from the UI thread.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/app.h"
#include "app/lookup.h"

namespace wendrake::app {

namespace {

// These failure texts are put into a job's result by FailedResult when the job threw or its result
// could not be posted.
constexpr wchar_t kTranslationUnavailable[] = L"翻译暂不可用，请手动重试。";
constexpr wchar_t kLookupUnavailable[] = L"本机词典暂不可用。";
constexpr wchar_t kDefinitionUnavailable[] = L"释义暂不可用，请手动重试。";

}  // namespace

// Captures the round's identity by value and returns false as soon as the UI thread's shared
// values show a different revision, a newer input, cloud learning turned off, an exit, or another
// window in front.
std::function<bool()> App::TranslatePredicate(Source source, uint64_t revision, uint64_t serial) const {
  return [this, source, revision, serial] {
    return !exiting && cloudAllowed && sharedRevision == revision && inputSerial == serial &&
           SourceIsForeground(source);
  };
}

std::function<bool()> App::DefinePredicate(Source source, uint64_t revision, uint64_t serial,
                                           uint64_t generation) const {
  // Adds the definition generation to the checks, so opening another definition makes the earlier
  // define job unwanted.
  return [this, source, revision, serial, generation] {
    return cloudAllowed && !exiting && sharedRevision == revision && inputSerial == serial &&
           definitionGeneration == generation && SourceIsForeground(source);
  };
}

std::function<bool()> App::ReadingPredicate(TranslationTicket const& ticket, uint64_t serial) const {
  // Has no cloud check: a reading continues with cloud learning off.
  return [this, source = ticket.source, revision = ticket.revision, serial] {
    return !exiting && sharedRevision == revision && inputSerial == serial && SourceIsForeground(source);
  };
}

void App::Queue(Job job) {
  {
    std::lock_guard lock(jobMutex);
    if (workerStop) return;
    // A new Lookup or Define removes waiting Lookup and Define jobs of every other generation, so
    // only the newest definition's jobs wait. A Lookup and a Define of the same generation survive
    // together, and Translate jobs are never removed.
    if (job.kind == Job::Lookup || job.kind == Job::Define) {
      std::erase_if(jobs, [&](Job const& waiting) {
        return (waiting.kind == Job::Lookup || waiting.kind == Job::Define) &&
               waiting.definitionGeneration != job.definitionGeneration;
      });
    }
    jobs.push_back(std::move(job));
  }
  // Notified after the lock is released, so the worker does not wake only to block on it.
  jobReady.notify_one();
}

// The result of a job that failed: its kind's failure text, for the job's round.
UiEvent App::FailedResult(Job const& job) {
  UiEvent event;
  switch (job.kind) {
    case Job::Translate:
      event.kind = UiEvent::Translation;
      event.ticket = job.ticket;
      event.inputSerial = job.inputSerial;
      // The failure carries the ticket and serial, so ApplyTranslation can match it to its round
      // and clear translationPending.
      event.translation = {false, {}, kTranslationUnavailable};
      break;
    case Job::Lookup:
      event.kind = UiEvent::LocalMeaning;
      event.definitionGeneration = job.definitionGeneration;
      event.localMeaning = kLookupUnavailable;
      break;
    case Job::Define:
      event.kind = UiEvent::AiMeaning;
      event.definitionGeneration = job.definitionGeneration;
      event.definition.message = kDefinitionUnavailable;
      break;
    default: break;
  }
  return event;
}

// Relevance is checked again on the worker, since the round may have moved on while the job
// waited. Any exception, including a missing client, becomes FailedResult.
UiEvent App::RunJob(Job& job, services::Client* client) {
  try {
    UiEvent event;
    TranslationTicket const& ticket = job.ticket;
    // Covers only what Lookup and Define share; each case adds the foreground check, and Define
    // also adds the cloud check.
    bool const lookupWanted = !exiting && sharedRevision == ticket.revision && inputSerial == job.inputSerial &&
                              definitionGeneration == job.definitionGeneration;
    switch (job.kind) {
      case Job::Translate:
        event.kind = UiEvent::Translation;
        event.ticket = ticket;
        event.inputSerial = job.inputSerial;
        if (cloudAllowed && sharedRevision == ticket.revision && inputSerial == job.inputSerial &&
            SourceIsForeground(ticket.source)) {
          if (!client) throw std::runtime_error("cloud_client");
          event.translation =
              client->translate(Wide(ticket.text), TranslatePredicate(ticket.source, ticket.revision, job.inputSerial));
        } else {
          // A translation no longer wanted still produces a failed result. Without it,
          // translationPending would never clear.
          event.translation = {false, {}, kRoundEnded};
        }
        break;
      case Job::Lookup:
        event.kind = UiEvent::LocalMeaning;
        event.definitionGeneration = job.definitionGeneration;
        // When not wanted, an event with an empty localMeaning is posted. ApplyMeaning then drops
        // it if the definition has changed.
        if (lookupWanted && SourceIsForeground(ticket.source)) event.localMeaning = learning::LookupLocal(job.word);
        break;
      case Job::Define:
        event.kind = UiEvent::AiMeaning;
        event.definitionGeneration = job.definitionGeneration;
        if (lookupWanted && SourceIsForeground(ticket.source) && cloudAllowed) {
          if (!client) throw std::runtime_error("cloud_client");
          event.definition = client->defineEnglish(
              job.sentence, Wide(ticket.text), job.selectionStart, job.selectionLength,
              DefinePredicate(ticket.source, ticket.revision, job.inputSerial, job.definitionGeneration));
        }
        break;
      default: break;
    }
    return event;
  } catch (...) {
    return FailedResult(job);
  }
}

void App::Work() {
  // The client's construction may fail too; every job then gets its failure text.
  std::unique_ptr<services::Client> client;
  try {
    client = std::make_unique<services::Client>();
  } catch (...) {
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobMutex);
      // Stopping wins over waiting jobs: once workerStop is set, queued jobs end without results.
      jobReady.wait(lock, [this] { return workerStop || !jobs.empty(); });
      if (workerStop) break;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    try {
      // When set, beforeJob is called before each job with its kind. An exception from it leads to
      // the failed-result loop below.
      if (seams.beforeJob) seams.beforeJob(job.kind);
      Post(RunJob(job, client.get()));
      continue;
    } catch (...) {
    }
    // Out of memory for the result or its place in the inbox. The job still ends, as failed: the UI
    // waits for every translation it asked for (翻译 stays disabled until then) and for every
    // definition. Memory is tried again every 100 ms until the worker is stopped.
    for (;;) {
      try {
        Post(FailedResult(job));
        break;
      } catch (...) {
      }
      std::unique_lock lock(jobMutex);
      if (jobReady.wait_for(lock, std::chrono::milliseconds(100), [this] { return workerStop; })) break;
    }
  }
  // The client is destroyed on the worker thread itself, before Work returns.
  client.reset();
}

void App::StartTranslation() {
  if (!cloudLearning || !RoundReady()) {
    UpdateControls();
    return;
  }
  if (!SourceIsForeground(round.source)) {
    Invalidate(true);
    return;
  }
  // drainedSerial equals inputSerial only when no posted input is still waiting to be applied.
  if (inputSerial != drainedSerial) return;  // the newer input decides
  if (translationPending) {
    // A request made while another is pending is remembered only when automatic translation is on.
    // ApplyTranslation starts it once the pending result arrives.
    retryTranslation = autoTranslate;
    return;
  }
  translationPending = true;
  retryTranslation = false;
  Job job;
  job.kind = Job::Translate;
  job.ticket = round.Ticket();
  // Equal to inputSerial here, so the job's predicate stays true only until the next input is
  // posted.
  job.inputSerial = drainedSerial;
  Queue(std::move(job));
  roundMessage = kTranslating;
  UpdateControls();
}

void App::ResetReading() {
  speechRequest = 0;
  speechPlaying = false;
  speechKind = 0;
  if (readWordButton) SetWindowTextW(readWordButton, L"读单词");
  if (readSentenceButton) SetWindowTextW(readSentenceButton, L"读整句");
  if (readButton) InvalidateRect(readButton, nullptr, TRUE);
}

void App::PlaySpeech(std::wstring const& text, int kind, TranslationTicket const& ticket, uint64_t serial) {
  if (!speech || !learning::IsReadable(text) || !round.IsCurrent(ticket) || serial != inputSerial ||
      !SourceIsForeground(ticket.source)) {
    return;
  }
  // Pressing the kind that is already playing stops it rather than restarting it.
  if (speechPlaying && kind == speechKind) {
    StopSpeech();
    return;
  }
  speechKind = kind;
  speechPlaying = true;
  // ApplySpeech matches reports against this request number.
  speechRequest = speech->Play(text, ReadingPredicate(ticket, serial));
  if (readWordButton) SetWindowTextW(readWordButton, kind == 2 ? L"停止朗读" : L"读单词");
  if (readSentenceButton) SetWindowTextW(readSentenceButton, kind == 3 ? L"停止朗读" : L"读整句");
  if (readButton) InvalidateRect(readButton, nullptr, TRUE);
}

// ResetReading sets speechRequest to 0, so reports numbered for the stopped request no longer
// match.
void App::StopSpeech() {
  if (speech) speech->Stop();
  ResetReading();
}

}  // namespace wendrake::app
