// OnceCell<T>: a value written at most once, then read without locks.
//
// Safe for concurrent use. Once set, the value never changes or moves until
// the cell is destroyed, so a reference from `get` stays valid as long as
// the cell does. `get_or_init` runs its initialiser at most once at a time;
// other callers wait for it. An initialiser must not touch its own cell.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace zav::base {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    if (state_.load(std::memory_order_acquire) == kReady) value()->~T();
  }

  // The value, or null while the cell is unset.
  const T* get() const {
    return state_.load(std::memory_order_acquire) == kReady ? value() : nullptr;
  }

  // Sets the value if the cell was unset; true if this call set it. A call
  // that loses drops `v` and returns once the winner's value is readable.
  bool set(T v) {
    bool won = false;
    get_or_init([&] {
      won = true;
      return std::move(v);
    });
    return won;
  }

  // The value, initialised by `f()` if the cell is unset.
  template <class F>
  const T& get_or_init(F&& f) {
    for (;;) {
      uint8_t s = state_.load(std::memory_order_acquire);
      if (s == kReady) return *value();
      if (s == kEmpty &&
          state_.compare_exchange_strong(s, kBusy, std::memory_order_acquire)) {
        // Should `f` throw, the cell returns to empty for the next caller.
        struct Reset {
          std::atomic<uint8_t>* state;
          ~Reset() {
            if (state) {
              state->store(kEmpty, std::memory_order_release);
              state->notify_all();
            }
          }
        } reset{&state_};
        ::new (static_cast<void*>(storage_)) T(f());
        reset.state = nullptr;
        state_.store(kReady, std::memory_order_release);
        state_.notify_all();
        return *value();
      }
      if (s == kBusy) state_.wait(kBusy, std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint8_t kEmpty = 0, kBusy = 1, kReady = 2;

  T* value() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<uint8_t> state_{kEmpty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zav::base
