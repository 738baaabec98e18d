// The change counter of a fold: a wrapping u64 published on a watch channel.
// Kept behind a pointer so that fold headers need no runtime headers.
//
// Safe for concurrent use: bumps from apply and from the expiry task are
// serialised here.
#pragma once

#include <cstdint>
#include <memory>

namespace zav::rt {
template <class T>
class WatchReceiver;
}

namespace zav::zura::detail {

class ChangeCounter {
 public:
  ChangeCounter();
  ~ChangeCounter();
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  [[nodiscard]] uint64_t get() const;
  // Adds 1 (wrapping) and wakes every receiver.
  void bump();
  [[nodiscard]] rt::WatchReceiver<uint64_t> subscribe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zav::zura::detail
