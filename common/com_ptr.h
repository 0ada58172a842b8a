#pragma once

// The COM pointer of the input method, the companion, the installer and their tests.

#include <unknwn.h>

#include <utility>

namespace wendrake::common {

// A small strong COM reference. Copies AddRef, moves transfer, nothing throws.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to `value`.
  explicit ComPtr(T* value) noexcept : value_(value) {
    if (value_) value_->AddRef();
  }
  ComPtr(ComPtr const& other) noexcept : ComPtr(other.value_) {}
  ComPtr(ComPtr&& other) noexcept : value_(other.detach()) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  // Releases what is held, then hands out the slot for an out parameter.
  T** put() noexcept {
    reset();
    return &value_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  // Adopts a reference that the caller already owns.
  void attach(T* value) noexcept {
    reset();
    value_ = value;
  }
  // Gives the held reference to the caller.
  [[nodiscard]] T* detach() noexcept { return std::exchange(value_, nullptr); }
  void reset() noexcept {
    if (T* old = std::exchange(value_, nullptr)) old->Release();
  }

  // QueryInterface for U; an empty pointer on any failure.
  template <typename U>
  ComPtr<U> try_query() const noexcept {
    ComPtr<U> result;
    if (value_) value_->QueryInterface(__uuidof(U), result.put_void());
    return result;
  }
  template <typename U>
  [[nodiscard]] HRESULT query(ComPtr<U>& result) const noexcept {
    if (!value_) return E_POINTER;
    return value_->QueryInterface(__uuidof(U), result.put_void());
  }

 private:
  T* value_ = nullptr;
};

}  // namespace wendrake::common
