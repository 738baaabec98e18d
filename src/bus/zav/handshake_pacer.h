// Per-source admission of handshake packets on the responder: at most 5 per
// source in a 1 s window. The map of sources is swept of entries older than
// 2 s once a window, or whenever it is full, and capped: a new source that
// finds it full after a sweep is refused, so a flood from many addresses
// cannot grow it.
//
// Safe for concurrent use; the lock is held only for the bookkeeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/socket_addr.h"

namespace zav::bus::zav_detail {

class HandshakePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr size_t kMaxEntries = 4096;
  static constexpr uint32_t kMaxPerWindow = 5;

  // Whether a handshake packet from `source` arriving at `now` is processed.
  [[nodiscard]] bool admit(const base::SocketAddr& source, Clock::time_point now = Clock::now());
  [[nodiscard]] size_t size() const;

 private:
  struct Entry {
    uint32_t count;
    Clock::time_point window_start;
  };
  mutable std::mutex mu_;
  Clock::time_point last_sweep_ = Clock::now();
  std::map<base::SocketAddr, Entry> entries_;
};

}  // namespace zav::bus::zav_detail
