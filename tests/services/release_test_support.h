#pragma once

// What the release manager's Windows tests share: the manager's private state over a scratch local
// data folder, and a sink for its events.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/release/manager_impl.h"
#include "tests/support/test_support.h"

namespace wendrake::testing::release {

// Seams whose local data folder is `folder`; the clocks and COM are the platform's.
inline services::release::Seams ScratchSeams(std::wstring const& folder) {
  services::release::Seams seams = services::release::Seams::defaults();
  seams.localAppData = [folder] { return folder; };
  return seams;
}

// The release folder below a local data folder.
inline std::wstring ReleaseFolder(std::wstring const& localData) {
  return localData + L"\\Wendrake\\Windows\\Releases\\v1";
}

// Collects the manager's events as the companion's callback does: each one moved in, from the worker.
class Sink {
 public:
  std::function<void(services::release::Event)> callback() {
    return [this](services::release::Event event) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    };
  }
  // Waits until `predicate` holds for the events so far; false after `timeout`.
  bool waitFor(std::function<bool(std::vector<services::release::Event> const&)> const& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }
  bool waitForCount(size_t count) {
    return waitFor([count](auto const& events) { return events.size() >= count; });
  }
  std::vector<services::release::Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<services::release::Event> events_;
};

}  // namespace wendrake::testing::release
