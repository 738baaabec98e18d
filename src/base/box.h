// Box<T>: one owned T on the heap with value semantics (copies are deep),
// for recursive variants. A moved-from box is empty and may only be
// destroyed or assigned.
#pragma once

#include <memory>
#include <utility>

namespace zav::base {

template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  [[nodiscard]] T& operator*() noexcept { return *p_; }
  [[nodiscard]] const T& operator*() const noexcept { return *p_; }
  [[nodiscard]] T* operator->() noexcept { return p_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return p_.get(); }
  [[nodiscard]] T* get() noexcept { return p_.get(); }
  [[nodiscard]] const T* get() const noexcept { return p_.get(); }
  // Hands the owned value over; the box is left empty.
  [[nodiscard]] std::unique_ptr<T> release() noexcept { return std::move(p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace zav::base
