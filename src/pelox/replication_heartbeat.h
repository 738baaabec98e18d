// What a replication runtime knows of its peers: each one's last heartbeat,
// and which node it believes leads. Used under the runtime's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"

namespace zav::pelox {

enum class ReplicationRole : uint8_t { Leader = 0, Replica = 1, Candidate = 2, Idle = 3 };

struct PeerState {
  base::MonoTime last_seen{};
  uint64_t tail_seq = 0;
  uint8_t role = 0;
};

inline constexpr uint8_t kMissedHeartbeats = 3;

class HeartbeatTracker {
 public:
  explicit HeartbeatTracker(uint64_t heartbeat_ms) : heartbeat_ms_(heartbeat_ms) {}

  // Leader heartbeats move the belief to the longer log, and on equal logs
  // to the smaller node id; other roles never change it.
  void record_heartbeat(uint64_t node, uint8_t role, uint64_t tail_seq, base::MonoTime now);
  [[nodiscard]] const PeerState* peer_state(uint64_t node) const;
  // Time since the node's last heartbeat, zero when the clock went back.
  [[nodiscard]] std::optional<base::Duration> peer_lag(uint64_t node, base::MonoTime now) const;
  // 3 x heartbeat_ms, saturating.
  [[nodiscard]] base::Duration silence_timeout() const;
  [[nodiscard]] bool is_alive(uint64_t node, base::MonoTime now) const;

  [[nodiscard]] std::optional<uint64_t> leader_belief() const { return leader_belief_; }
  std::optional<uint64_t> take_belief() { return std::exchange(leader_belief_, std::nullopt); }
  [[nodiscard]] const std::map<uint64_t, PeerState>& entries() const { return entries_; }
  [[nodiscard]] uint64_t heartbeat_ms() const { return heartbeat_ms_; }

 private:
  std::optional<uint64_t> leader_belief_;
  uint64_t heartbeat_ms_;
  std::map<uint64_t, PeerState> entries_;
};

// now - then as a Duration, zero when the clock reads earlier.
[[nodiscard]] base::Duration mono_since(base::MonoTime then, base::MonoTime now);

}  // namespace zav::pelox
