// The update and notice checks, their schedule, the start-up restore of the stored documents and the
// marking of notices as read. All of them run on the manager's worker.
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "build_config.h"
#include "services/protocol.h"
#include "services/release/detail.h"
#include "services/release/documents.h"
#include "services/release/manager_impl.h"

namespace wendrake::services::release {
namespace {

using detail::fail;
using detail::Failure;
using nlohmann::json;

constexpr int64_t kGraceSeconds = 60;
constexpr int64_t kUpdatePeriod = 86400;
constexpr int64_t kNoticePeriod = 10800;

std::string manifestURL() { return std::string("https://") + kCosHost + "/windows/manifest.json"; }
std::string noticesURL() { return std::string("https://") + kCosHost + "/windows/notices.json"; }

std::vector<Notice> applicable(Feed const& feed, int64_t build) {
  std::vector<Notice> out;
  for (Notice const& notice : feed.notices) {
    if (notice.minBuild <= build && build <= notice.maxBuild) out.push_back(notice);
  }
  return out;
}

// The manifest kept in the state, judged at its own issue time (its expiry does not matter here). One
// that this build cannot read, signed under an earlier release key or naming another download host, is
// set aside as if none was kept: the floors stay, so nothing older than what was seen is accepted, and
// a build with a new key or host is not refused by its predecessor's document for good.
std::optional<Release> keptRelease(detail::Sodium const& sodium, std::string const& kept) {
  if (kept.empty()) return std::nullopt;
  try {
    std::string const payload = sodium.payload(kept, kManifestMaximum);
    json const document = protocol::parse(payload, kManifestMaximum);
    return parseRelease(payload, integer(document.at("issued")), 0, 0);
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

// The feed kept in the state while it is still valid at `now` above the floor; likewise nothing when
// this build cannot read it.
std::optional<Feed> keptFeed(detail::Sodium const& sodium, std::string const& kept, int64_t now, int64_t floor) {
  if (kept.empty()) return std::nullopt;
  try {
    return parseFeed(sodium.payload(kept, kFeedMaximum), now, floor);
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

// A next time that lies more than one period ahead was set by a clock running fast; it is due now,
// or the schedule would wait for that clock's future.
bool due(int64_t now, int64_t next, int64_t period) { return now >= next || next - now > period; }

}  // namespace

void Manager::Impl::commit(json next) {
  std::swap(state, next);
  try {
    save();
  } catch (...) {
    std::swap(state, next);
    throw;
  }
}

Release Manager::Impl::fetchRelease(detail::Sodium& sodium, std::string& envelope) {
  envelope = detail::get(manifestURL(), kManifestMaximum, stopping, {}, {}, seams.documentDeadlineMs);
  std::string const payload = sodium.payload(envelope, kManifestMaximum);
  int64_t const highBuild = integer(state.at("highBuild"));
  int64_t const highIssued = integer(state.at("highUpdateIssued"));
  Release release = parseRelease(payload, seams.unixNow(), highBuild, highIssued);
  // Agreement with the running build, all of it before anything is stored.
  if (release.build > build && !newerVersion(release.version, version)) fail();
  if (release.build == build && release.version != version) fail();
  if (release.build < build && newerVersion(release.version, version)) fail();

  std::optional<Release> const stored = keptRelease(sodium, state.at("update").get<std::string>());
  if (stored) {
    if (release.build == stored->build && !equalRelease(release, *stored)) fail();
    if (release.build > stored->build && !newerVersion(release.version, stored->version)) fail();
  }

  json next = state;
  next["highBuild"] = release.build;
  next["highUpdateIssued"] = release.issued;
  next["update"] = envelope;
  commit(std::move(next));
  return release;
}

void Manager::Impl::update(bool userInitiated) {
  Event event;
  event.kind = Event::UpdateCheck;
  event.status = Event::Failed;
  event.userInitiated = userInitiated;
  try {
    detail::Sodium sodium;
    std::string envelope;
    Release release = fetchRelease(sodium, envelope);
    if (release.build > build && newerVersion(release.version, version)) {
      event.status = Event::Available;
      event.message = message::kUpdateAvailable;
      event.release = std::move(release);
    } else if (release.build < build && !newerVersion(release.version, version)) {
      event.status = Event::Done;
      event.message = message::kNewerThanPublished;
    } else if (release.build >= build && release.version == version) {
      event.status = Event::Done;
      event.message = message::kUpToDate;
    } else {
      fail();
    }
  } catch (Failure const& failure) {
    event.status = failure.unpublished ? Event::Unpublished : Event::Failed;
    event.message = failure.unpublished ? message::kUpdateUnpublished : message::kUpdateUnavailable;
  } catch (...) {
    event.message = message::kUpdateRefused;
  }
  emit(std::move(event));
}

void Manager::Impl::notices(bool userInitiated) {
  Event event;
  event.kind = Event::NoticeCheck;
  event.status = Event::Failed;
  event.userInitiated = userInitiated;
  try {
    detail::Sodium sodium;
    std::string const envelope = detail::get(noticesURL(), kFeedMaximum, stopping, {}, {}, seams.documentDeadlineMs);
    std::string const payload = sodium.payload(envelope, kFeedMaximum);
    int64_t const floor = integer(state.at("highNoticeIssued"));
    Feed const feed = parseFeed(payload, seams.unixNow(), floor);
    json next = state;
    next["highNoticeIssued"] = feed.issued;
    next["notices"] = envelope;
    commit(std::move(next));
    event.notices = applicable(feed, build);
    event.validUntil = feed.expires;
    event.unread = unread(event.notices);
    event.status = Event::Done;
    event.message = event.notices.empty() ? message::kNoNotices : message::kNotices;
  } catch (Failure const& failure) {
    event.status = failure.unpublished ? Event::Unpublished : Event::Failed;
    event.message = failure.unpublished ? message::kNoticesUnpublished : message::kNoticesUnavailable;
    event.notices.clear();
    event.unread = 0;
    event.validUntil = 0;
  } catch (...) {
    event.status = Event::Failed;
    event.message = message::kNoticesRefused;
    event.notices.clear();
    event.unread = 0;
    event.validUntil = 0;
  }
  emit(std::move(event));
}

void Manager::Impl::tickJob() {
  if (seams.steadyNow() - started < std::chrono::seconds(kGraceSeconds)) return;
  int64_t const now = seams.unixNow();
  // The next time goes into memory before the save: a failed save still keeps a failed check from
  // repeating at every tick.
  if (due(now, integer(state.at("nextUpdate")), kUpdatePeriod)) {
    state["nextUpdate"] = now + kUpdatePeriod;
    save();
    update(false);
  }
  if (stopping) return;
  if (due(now, integer(state.at("nextNotices")), kNoticePeriod)) {
    state["nextNotices"] = now + kNoticePeriod;
    save();
    notices(false);
  }
}

void Manager::Impl::restoreCached() {
  int64_t const now = seams.unixNow();
  try {
    detail::Sodium sodium;
    std::string const stored = state.at("update").get<std::string>();
    if (!stored.empty()) {
      Release release = parseRelease(sodium.payload(stored, kManifestMaximum), now, integer(state.at("highBuild")),
                                     integer(state.at("highUpdateIssued")));
      if (release.build > build && newerVersion(release.version, version)) {
        Event event;
        event.kind = Event::UpdateCheck;
        event.status = Event::Available;
        event.message = message::kUpdateRestored;
        event.release = std::move(release);
        emit(std::move(event));
      }
    }
  } catch (...) {
    // A stored manifest that no longer verifies or has expired restores nothing.
  }
  try {
    detail::Sodium sodium;
    std::optional<Feed> const kept =
        keptFeed(sodium, state.at("notices").get<std::string>(), now, integer(state.at("highNoticeIssued")));
    if (!kept) return;
    Feed const& feed = *kept;
    Event event;
    event.kind = Event::NoticeCheck;
    event.status = Event::Done;
    event.notices = applicable(feed, build);
    event.unread = unread(event.notices);
    event.validUntil = feed.expires;
    emit(std::move(event));
  } catch (...) {
    // Likewise for the stored feed.
  }
}

void Manager::Impl::read(std::vector<std::string> const& ids) {
  detail::Sodium sodium;
  std::optional<Feed> const kept = keptFeed(sodium, state.at("notices").get<std::string>(), seams.unixNow(),
                                            integer(state.at("highNoticeIssued")));
  if (!kept) fail();  // no feed accepted, or no longer valid: nothing is marked
  Feed const& feed = *kept;
  std::vector<Notice> const notices = applicable(feed, build);
  std::vector<std::string> seen = state.at("seen").get<std::vector<std::string>>();
  for (std::string const& id : ids) {
    bool const applies = std::any_of(notices.begin(), notices.end(), [&](Notice const& n) { return n.id == id; });
    if (!applies) continue;
    seen.erase(std::remove(seen.begin(), seen.end(), id), seen.end());
    seen.push_back(id);
  }
  if (seen.size() > kMaxSeen) seen.erase(seen.begin(), seen.end() - kMaxSeen);
  json next = state;
  next["seen"] = seen;
  commit(std::move(next));

  Event event;
  event.kind = Event::NoticeCheck;
  event.status = Event::Done;
  event.notices = notices;
  event.unread = unread(notices);
  event.validUntil = feed.expires;
  emit(std::move(event));
}

int64_t Manager::Impl::unread(std::vector<Notice> const& notices) const {
  std::vector<std::string> const seen = state.at("seen").get<std::vector<std::string>>();
  return std::count_if(notices.begin(), notices.end(), [&](Notice const& notice) {
    return std::find(seen.begin(), seen.end(), notice.id) == seen.end();
  });
}

}  // namespace wendrake::services::release
