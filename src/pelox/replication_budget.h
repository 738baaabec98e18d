// Flow control of catch-up traffic, three small cells each driven by one
// replication runtime under its own mutex: the leader's bandwidth bucket,
// the replica's backoff against a leader that answers with nothing, and the
// table of the replica's outstanding sync requests.
//
// All take the monotonic instant as an argument, so they run on any clock;
// a clock that reads earlier than a stored instant counts as no time passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/clock.h"
#include "zura/node/replication_class.h"

namespace zav::pelox {

using zura::replication::TrafficClass;

// One gigabit per second: what a budget fraction of 1.0 allows.
inline constexpr double kFullBandwidthBytesPerSec = 125'000'000.0;
inline constexpr double kMinBudgetFraction = 1.1920928955078125e-7;  // 2^-23

// A token bucket holding one second of refill, per traffic class:
// Foreground draws on all of it (and a request larger than the whole bucket
// passes once when it is full), Background only on its top share with an
// occasional small overdraw, Priority borrows without regard for tokens.
class BandwidthBudget {
 public:
  BandwidthBudget(float budget_fraction, base::MonoTime now);

  // True when admitted and charged; a refusal charges nothing.
  [[nodiscard]] bool try_consume_with_class(uint64_t bytes, TrafficClass cls, base::MonoTime now,
                                            float background_fraction);
  // Gives back the charge of a response that could not be sent: priority
  // borrowing first, then the bucket (dropping its fractional part).
  void refund(uint64_t bytes);

  [[nodiscard]] double tokens() const { return tokens_; }
  [[nodiscard]] double capacity() const { return capacity_; }
  [[nodiscard]] double priority_borrowed() const { return priority_borrowed_; }

 private:
  void refill(base::MonoTime now);

  std::optional<base::MonoTime> last_background_grant_;
  double tokens_;
  double rate_;
  double capacity_;
  double priority_borrowed_ = 0;
  base::MonoTime last_refill_;
  base::Duration overdraw_interval_ = base::Duration::from_secs(60);
};

// Holds requests to a leader after its fourth empty answer in a row:
// 1, 2, 4, 8, 16 seconds, then 30 seconds from the ninth on.
class CatchupBackoff {
 public:
  struct Entry {
    std::optional<base::MonoTime> next_allowed;
    uint32_t consecutive_empty = 0;
  };

  void record_empty(uint64_t leader, base::MonoTime now);
  void record_progress(uint64_t leader) { entries_.erase(leader); }
  [[nodiscard]] bool is_held(uint64_t leader, base::MonoTime now) const;
  // Forgets holds that ended 60 seconds or more ago.
  void prune(base::MonoTime now);

  [[nodiscard]] const Entry* entry(uint64_t leader) const;
  [[nodiscard]] size_t size() const { return entries_.size(); }

 private:
  absl::flat_hash_map<uint64_t, Entry> entries_;
};

inline constexpr size_t kOutstandingCapacity = 256;
inline constexpr uint64_t kOutstandingMaxAgeSecs = 30;

// The sync requests sent and not yet answered, keyed by (peer, request id),
// least recently inserted evicted first beyond 256.
class OutstandingRequests {
 public:
  void insert(uint64_t peer, uint64_t request_id, base::MonoTime sent);
  // Removes the entry in every case; true when it existed and is younger
  // than 30 seconds.
  [[nodiscard]] bool take(uint64_t peer, uint64_t request_id, base::MonoTime now);
  void remove_peer(uint64_t peer);
  [[nodiscard]] size_t size() const { return index_.size(); }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct Item {
    Key key;
    base::MonoTime sent;
  };
  std::list<Item> order_;  // most recent first
  absl::flat_hash_map<Key, std::list<Item>::iterator> index_;
};

}  // namespace zav::pelox
