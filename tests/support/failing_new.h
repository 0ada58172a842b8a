#pragma once

// Allocation failure on request, for the paths where copying a result runs out of memory. A test
// program that lists failing_new.cpp among its sources replaces the global operator new; only the
// thread that holds a FailingNew is affected, so helper threads keep working.

namespace wendrake::testing {

class FailingNew {
 public:
  enum class Refuse { Every, One };

  // After the next `allowed` allocations of this thread, operator new of this thread throws
  // std::bad_alloc: every time until the object is destroyed, or with Refuse::One only that once, so
  // that a test can walk one refused allocation through a whole operation.
  explicit FailingNew(int allowed = 0, Refuse refuse = Refuse::Every) noexcept;
  ~FailingNew();
  FailingNew(FailingNew const&) = delete;
  FailingNew& operator=(FailingNew const&) = delete;

  // Whether an allocation has been refused since construction.
  bool refused() const noexcept;
};

}  // namespace wendrake::testing
