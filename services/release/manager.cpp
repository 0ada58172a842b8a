#include "services/release/manager_impl.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <stdexcept>
#include <utility>

#include "common/handles.h"
#include "services/release/detail.h"
#include "services/release/documents.h"

namespace wendrake::services::release {

Seams Seams::defaults() {
  Seams seams;
  seams.unixNow = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  seams.steadyNow = [] { return std::chrono::steady_clock::now(); };
  seams.localAppData = [] {
    common::CoTaskPointer<wchar_t*> folder;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, folder.put()))) detail::fail();
    return std::wstring(folder.get());
  };
  seams.initializeCom = [] { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); };
  seams.openInstaller = detail::openInstaller;
  return seams;
}

Manager::Impl::Impl(int64_t buildNumber, std::string versionText, std::function<void(Event)> receiver,
                    Seams hooks)
    : build(buildNumber), version(std::move(versionText)), callback(std::move(receiver)), seams(std::move(hooks)) {
  started = seams.steadyNow();
  if (build < 1 || !callback) throw std::invalid_argument("release_manager");
  try {
    versionParts(version);
  } catch (std::runtime_error const&) {
    throw std::runtime_error("version");
  }
}

Manager::Impl::~Impl() {
  {
    // Set under the mutex: between the worker's look at `stopping` and its wait, a flag set outside
    // it would lose the wake-up, and the join below would never return.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    cancelling = true;
  }
  wakeup.notify_all();
  if (worker.joinable()) worker.join();
}

void Manager::Impl::start() {
  worker = std::thread([this] { run(); });
}

void Manager::Impl::enqueue(JobKind kind, Release const* release, std::vector<std::string> const* ids) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || queue.size() >= kMaxQueue) return;
    for (Job const& waiting : queue) {
      if (waiting.kind == kind) return;
    }
    Job job;
    job.kind = kind;
    if (release) job.release = *release;
    if (ids) job.ids = *ids;
    queue.push_back(std::move(job));
  }
  wakeup.notify_one();
}

void Manager::Impl::emit(Event event) noexcept {
  try {
    callback(std::move(event));
  } catch (...) {
    // A failing receiver must not stop the worker; the next event is delivered all the same.
  }
}

void Manager::Impl::run() {
  bool const com = seams.initializeCom();
  bool ready = false;
  // Once the state folder is usable: the downloads of earlier updates go (but for one whose installer
  // may still wait at its elevation prompt), the kept documents come back.
  auto const start = [&] {
    init();
    ready = true;
    detail::sweepDownloads(directory, true);
    restoreCached();
  };
  if (com) {
    try {
      start();
    } catch (...) {
      // Not ready: each job tries the start-up again. A restore failure leaves the worker ready.
    }
  }

  while (!stopping) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wakeup.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) break;
      job = std::move(queue.front());
      queue.pop_front();
    }
    if (seams.beforeJob) seams.beforeJob(job.kind);

    bool failed = !com;
    if (!failed) {
      try {
        if (!ready) start();
        runJob(job);
      } catch (...) {
        failed = true;
      }
    }
    if (!failed) continue;
    Event event;
    switch (job.kind) {
      case JobKind::Update: event.kind = Event::UpdateCheck; break;
      case JobKind::Notices: event.kind = Event::NoticeCheck; break;
      case JobKind::Install: event.kind = Event::Install; break;
      default: continue;  // a scheduled check or a marking read fails silently
    }
    event.status = Event::Failed;
    event.userInitiated = true;
    event.message = message::kStateUnusable;
    emit(std::move(event));
  }

  if (com) CoUninitialize();
}

void Manager::Impl::runJob(Job const& job) {
  switch (job.kind) {
    case JobKind::Tick: tickJob(); break;
    case JobKind::Update: update(true); break;
    case JobKind::Notices: notices(true); break;
    case JobKind::Install: install(job.release); break;
    case JobKind::Read: read(job.ids); break;
  }
}

Manager::Manager(int64_t build, std::string version, std::function<void(Event)> callback)
    : Manager(build, std::move(version), std::move(callback), Seams::defaults()) {}

Manager::Manager(int64_t build, std::string version, std::function<void(Event)> callback, Seams const& seams)
    : impl_(std::make_unique<Impl>(build, std::move(version), std::move(callback), seams)) {
  impl_->start();
}

Manager::~Manager() = default;

void Manager::tick() { impl_->enqueue(JobKind::Tick, nullptr, nullptr); }
void Manager::checkUpdates() { impl_->enqueue(JobKind::Update, nullptr, nullptr); }
void Manager::checkNotices() { impl_->enqueue(JobKind::Notices, nullptr, nullptr); }
void Manager::install(Release const& release) { impl_->enqueue(JobKind::Install, &release, nullptr); }
void Manager::cancelInstall() { impl_->cancelling = true; }
void Manager::markRead(std::vector<std::string> const& ids) { impl_->enqueue(JobKind::Read, nullptr, &ids); }

}  // namespace wendrake::services::release
