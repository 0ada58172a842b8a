#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_allowed = -1;  // -1: this thread never fails
thread_local bool t_refused = false;
thread_local bool t_once = false;  // the refusal ends the failing

}  // namespace

void* operator new(std::size_t size) {
  if (t_allowed == 0) {
    t_refused = true;
    if (t_once) t_allowed = -1;
    throw std::bad_alloc();
  }
  if (t_allowed > 0) --t_allowed;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace wendrake::testing {

FailingNew::FailingNew(int allowed, Refuse refuse) noexcept {
  t_allowed = allowed < 0 ? 0 : allowed;
  t_refused = false;
  t_once = refuse == Refuse::One;
}

FailingNew::~FailingNew() { t_allowed = -1; }

bool FailingNew::refused() const noexcept { return t_refused; }

}  // namespace wendrake::testing
