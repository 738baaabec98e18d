// Slot<T>: an optional shared pointer that threads swap atomically, for a
// component that is installed, replaced or taken away while others read it.
//
// Safe for concurrent use. A loaded pointer stays valid for as long as the
// caller holds it, whatever later stores do to the slot. A value the slot
// lets go of is released after its lock is dropped, so a destructor may
// touch the slot again.
//
// Why not std::atomic<std::shared_ptr<T>>: libstdc++ 12 implements it with
// a lock bit that `load` releases with relaxed ordering, so its read of the
// stored pointer is not ordered before the next writer's update (a data
// race ThreadSanitizer reports). A short mutex does the same job soundly at
// the same uncontended cost: one locked operation to take, one to release.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zav::base {

template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<T> value) : p_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The current value; null when empty.
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return p_ != nullptr;
  }

  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }

  // Stores `value` and returns the previous value.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    p_.swap(value);
    return value;
  }

  // Stores `desired` if the slot still holds `expected` (the same object
  // and owner); otherwise copies the current value into `expected` and
  // returns false.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;  // released after the lock
    std::lock_guard lock(mu_);
    if (p_ == expected && !p_.owner_before(expected) && !expected.owner_before(p_)) {
      old = std::exchange(p_, std::move(desired));
      return true;
    }
    old = std::exchange(expected, p_);
    return false;
  }

  // Empties the slot and returns what it held.
  std::shared_ptr<T> take() { return exchange(nullptr); }
  void clear() { store(nullptr); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace zav::base
