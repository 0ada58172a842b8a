#pragma once

// Allocation failure on request, for the paths where copying a result runs out of memory. A test
// program that lists failing_new.cpp among its sources replaces the global operator new; only the
// thread that holds a FailingNew is affected, so helper threads keep working.

namespace wendrake::testing {

class FailingNew {
 public:
  // After the next `allowed` allocations of this thread, operator new of this thread throws
  // std::bad_alloc: `refused` times and then no more (a shortage that passes), or, when `refused` is
  // negative, every time until the object is destroyed.
  explicit FailingNew(int allowed = 0, int refused = -1) noexcept;
  ~FailingNew();
  FailingNew(FailingNew const&) = delete;
  FailingNew& operator=(FailingNew const&) = delete;

  // Whether an allocation has been refused since construction.
  bool refused() const noexcept;
};

}  // namespace wendrake::testing
