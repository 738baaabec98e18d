#include "bus/zav/handshake_pacer.h"

namespace zav::bus::zav_detail {
namespace {

// Differences that would be negative (a caller's earlier `now`) count as zero.
HandshakePacer::Clock::duration since(HandshakePacer::Clock::time_point now,
                                      HandshakePacer::Clock::time_point then) {
  return now > then ? now - then : HandshakePacer::Clock::duration::zero();
}

}  // namespace

bool HandshakePacer::admit(const base::SocketAddr& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (since(now, last_sweep_) >= kWindow || entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [&](const auto& e) { return since(now, e.second.window_start) >= 2 * kWindow; });
    last_sweep_ = now;
  }
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return false;
    it = entries_.emplace(source, Entry{0, now}).first;
  }
  if (since(now, it->second.window_start) > kWindow) it->second = Entry{0, now};
  if (it->second.count != UINT32_MAX) ++it->second.count;
  return it->second.count <= kMaxPerWindow;
}

size_t HandshakePacer::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zav::bus::zav_detail
