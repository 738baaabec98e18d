#include "pelox/replication_heartbeat.h"

#include <chrono>
#include <limits>

namespace zav::pelox {

base::Duration mono_since(base::MonoTime then, base::MonoTime now) {
  if (now <= then) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count();
  return base::Duration::from_nanos(static_cast<uint64_t>(ns));
}

void HeartbeatTracker::record_heartbeat(uint64_t node, uint8_t role, uint64_t tail_seq, base::MonoTime now) {
  entries_[node] = PeerState{now, tail_seq, role};
  if (role != static_cast<uint8_t>(ReplicationRole::Leader)) return;
  if (!leader_belief_) {
    leader_belief_ = node;
    return;
  }
  if (*leader_belief_ == node) return;
  const PeerState* believed = peer_state(*leader_belief_);
  const uint64_t c = believed ? believed->tail_seq : 0;
  if (tail_seq > c || (tail_seq == c && node < *leader_belief_)) leader_belief_ = node;
}

const PeerState* HeartbeatTracker::peer_state(uint64_t node) const {
  auto it = entries_.find(node);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<base::Duration> HeartbeatTracker::peer_lag(uint64_t node, base::MonoTime now) const {
  const PeerState* p = peer_state(node);
  if (!p) return std::nullopt;
  return mono_since(p->last_seen, now);
}

base::Duration HeartbeatTracker::silence_timeout() const {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t ms = heartbeat_ms_ > max / kMissedHeartbeats ? max : heartbeat_ms_ * kMissedHeartbeats;
  return base::Duration::from_millis(ms);
}

bool HeartbeatTracker::is_alive(uint64_t node, base::MonoTime now) const {
  auto lag = peer_lag(node, now);
  return lag && *lag < silence_timeout();
}

}  // namespace zav::pelox
