#include "tests/support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_allowed = -1;  // -1: this thread never fails
thread_local int t_refusals = -1;  // once t_allowed is 0: how many more to refuse, -1 all
thread_local bool t_refused = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allowed == 0 && t_refusals != 0) {
    if (t_refusals > 0) --t_refusals;
    t_refused = true;
    throw std::bad_alloc();
  }
  if (t_allowed > 0) --t_allowed;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace wendrake::testing {

FailingNew::FailingNew(int allowed, int refused) noexcept {
  t_allowed = allowed < 0 ? 0 : allowed;
  t_refusals = refused < 0 ? -1 : refused;
  t_refused = false;
}

FailingNew::~FailingNew() {
  t_allowed = -1;
  t_refusals = -1;
}

bool FailingNew::refused() const noexcept { return t_refused; }

}  // namespace wendrake::testing
