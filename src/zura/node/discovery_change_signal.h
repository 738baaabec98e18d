// CapabilityChangeSignal: the node's count of changes to what it offers
// (served services, local tools). Created once with the node and shared by
// the local service registry and the tool registry; the announce-on-change
// loop waits on it.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "rt/watch.h"

namespace zav::zura {

class CapabilityChangeSignal {
 public:
  CapabilityChangeSignal() : CapabilityChangeSignal(rt::watch<uint64_t>(0)) {}
  CapabilityChangeSignal(const CapabilityChangeSignal&) = delete;
  CapabilityChangeSignal& operator=(const CapabilityChangeSignal&) = delete;

  // Adds one and wakes every subscriber.
  void bump() {
    std::lock_guard lk(mu_);
    tx_.send(++count_);
  }
  [[nodiscard]] uint64_t get() const { return *tx_.borrow(); }
  // A receiver that has seen the current value.
  [[nodiscard]] rt::WatchReceiver<uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  explicit CapabilityChangeSignal(std::pair<rt::WatchSender<uint64_t>, rt::WatchReceiver<uint64_t>> w)
      : tx_(std::move(w.first)) {}
  std::mutex mu_;
  rt::WatchSender<uint64_t> tx_;
  uint64_t count_ = 0;  // under mu_
};

}  // namespace zav::zura
