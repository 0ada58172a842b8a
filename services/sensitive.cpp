#include "services/sensitive.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace wendrake::services::detail {

Sensitive::Sensitive(Sensitive&& other) noexcept
    : begin_(std::exchange(other.begin_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      capacity_(std::exchange(other.capacity_, nullptr)) {}

Sensitive& Sensitive::operator=(Sensitive&& other) noexcept {
  if (this != &other) {
    release();
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    capacity_ = std::exchange(other.capacity_, nullptr);
  }
  return *this;
}

Sensitive::~Sensitive() { release(); }

void Sensitive::append(void const* data, size_t size) {
  if (size == 0) return;
  size_t const used = this->size();
  if (size > capacity() - used) {
    if (size > SIZE_MAX / 2 - used) throw std::bad_alloc();
    size_t const grown = std::max(used + size, capacity() * 2);
    auto* fresh = static_cast<uint8_t*>(::operator new(grown));
    if (used) std::memcpy(fresh, begin_, used);
    release();
    begin_ = fresh;
    end_ = fresh + used;
    capacity_ = fresh + grown;
  }
  std::memcpy(end_, data, size);
  end_ += size;
}

void Sensitive::clear() noexcept { release(); }

void Sensitive::release() noexcept {
  if (begin_) {
    wipe(begin_, capacity());
    ::operator delete(begin_);
  }
  begin_ = end_ = capacity_ = nullptr;
}

}  // namespace wendrake::services::detail
