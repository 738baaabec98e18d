// The state of one logical stream of a session: sequence numbers, transmit
// credit and receive-window accounting, the reliability mode, and the
// received events kept for the application.
//
// Safe for concurrent use. Invariants:
// - Counters and credit are atomics changed only by atomic operations and
//   compare-and-swap loops, never under a lock; the send-side and the
//   receive-side groups sit on cache lines of their own.
// - `tx_bytes_reserved` counts credit taken minus credit handed back and
//   never goes below 0; `tx_bytes_granted` only rises.
// - The reliability object is reached only through `with_reliability`,
//   which holds its lock for one operation.
// - The settings (windows, epoch, weight, reliability kind) never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/cache_padded.h"
#include "zura/transport/reliability.h"

namespace zav::zura {

// An event received on a stream, as a poll hands it out.
struct StoredEvent {
  std::string id;
  std::optional<std::string> dedup_id;
  base::Bytes raw;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
  friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

// Received events waiting for the application, oldest first. Bounded: what
// a peer sends must not grow memory without limit, so a push to a full
// queue is refused and the event handed back. Safe for concurrent use.
class InboundQueue {
 public:
  static constexpr size_t kCapacity = 65536;

  // Hands `e` back when the queue is full.
  [[nodiscard]] std::optional<StoredEvent> try_push(StoredEvent e);
  [[nodiscard]] std::optional<StoredEvent> try_pop();
  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool full() const { return size() >= kCapacity; }

 private:
  mutable std::mutex mu_;
  std::deque<StoredEvent> q_;
};

// One stream's statistics, in the order the fronts report them.
struct StreamStats {
  uint64_t tx_seq = 0;
  uint64_t rx_seq = 0;
  uint64_t inbound_pending = 0;
  uint64_t last_activity_ns = 0;
  bool active = false;
  uint64_t backpressure_events = 0;
  uint32_t tx_credit_remaining = 0;
  uint32_t tx_window = 0;
  uint64_t credit_grants_received = 0;
  uint64_t credit_grants_sent = 0;
  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

class StreamState {
 public:
  // The window counts on-wire bytes (payload + 84 per packet); 0 turns off
  // transmit credit and receive accounting. A weight of 0 is stored as 1.
  [[nodiscard]] static std::shared_ptr<StreamState> new_full_with_epoch(bool reliable,
                                                                        uint8_t fairness_weight,
                                                                        uint32_t window_bytes,
                                                                        uint64_t epoch);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Runs `op(ReliabilityMode&)` under the reliability lock; returns its result.
  template <class F>
  decltype(auto) with_reliability(F&& op) {
    std::lock_guard lock(reliability_mu_);
    return op(*reliability_);
  }

  [[nodiscard]] StreamStats stats() const;

  InboundQueue inbound;

  // Send side.
  alignas(base::kCacheLine) std::atomic<uint64_t> tx_seq{0};
  std::atomic<uint32_t> tx_credit_remaining;
  std::atomic<uint64_t> tx_bytes_reserved{0};
  std::atomic<uint64_t> last_activity_ns;
  std::atomic<uint64_t> backpressure_events{0};
  // Updated by the grant path, also from the receive loop.
  alignas(base::kCacheLine) std::atomic<uint64_t> tx_bytes_granted{0};
  std::atomic<uint64_t> credit_grants_received{0};
  std::atomic<uint64_t> credit_grants_sent{0};
  // Receive side.
  alignas(base::kCacheLine) std::atomic<uint64_t> rx_seq{0};
  std::atomic<uint64_t> rx_window_limit;
  std::atomic<uint64_t> rx_bytes_consumed{0};
  std::atomic<bool> active{true};

  const uint32_t rx_window;
  const uint32_t tx_window;
  const uint64_t epoch;
  const uint8_t fairness_weight;
  const bool reliable;

 private:
  StreamState(bool reliable, uint8_t fairness_weight, uint32_t window_bytes, uint64_t epoch);

  mutable std::mutex reliability_mu_;
  std::unique_ptr<ReliabilityMode> reliability_;
};

}  // namespace zav::zura
