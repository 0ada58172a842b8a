#pragma once

// The update and notice manager of the services library: the records it reports and its facade.
// Every operation only queues a job for the manager's own worker thread and returns at once; the
// manager reports through the callback, on that thread. No Windows header here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendrake::services::release {

// One verified release of the update manifest.
struct Release {
  std::string version;   // UTF-8, 1 to 50 scalars
  std::string url;       // "https://" + download host + "/windows/Wendrake-" + version + "-x64.zip"
  std::string sha256;    // 64 lower-case hexadecimal characters
  std::string notes;     // 0 to 3000 scalars
  std::string priority;  // "normal", "important" or "critical"
  int64_t build = 0;
  int64_t size = 0;
  int64_t issued = 0;   // Unix seconds
  int64_t expires = 0;  // Unix seconds
  std::optional<int64_t> compatibilityDeadline;  // a critical release only
};

// One notice of the signed notice feed; it applies when minBuild <= build <= maxBuild.
struct Notice {
  std::string id;
  std::string title;
  std::string body;
  int64_t minBuild = 0;
  int64_t maxBuild = 0;
};

// A verified notice feed.
struct Feed {
  int64_t issued = 0;
  int64_t expires = 0;
  std::vector<Notice> notices;  // at most 20, ids unique
};

// The manager's only report.
struct Event {
  enum Kind : int32_t { UpdateCheck = 0, NoticeCheck = 1, Install = 2 };
  enum Status : int32_t { Available = 0, Done = 1, Unpublished = 2, Failed = 3, Launched = 4, Cancelled = 5 };

  int32_t kind = UpdateCheck;
  int32_t status = Available;
  bool userInitiated = false;
  std::wstring message;
  std::optional<Release> release;  // with status Available only
  std::vector<Notice> notices;     // with NoticeCheck and Done only
  int64_t unread = 0;
  int64_t validUntil = 0;  // the feed's expiry with NoticeCheck and Done; 0 otherwise
};

class Manager {
 public:
  class Impl;

  // Throws std::invalid_argument("release_manager") for build < 1 or an empty callback and
  // std::runtime_error("version") for a version outside the grammar; otherwise starts the worker.
  Manager(int64_t build, std::string version, std::function<void(Event)> callback);
  // Stops and joins the worker.
  ~Manager();
  Manager(Manager const&) = delete;
  Manager& operator=(Manager const&) = delete;

  void tick();
  void checkUpdates();
  void checkNotices();
  void install(Release const& release);
  void cancelInstall();
  void markRead(std::vector<std::string> const& ids);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrake::services::release
