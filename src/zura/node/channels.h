// NodeChannels: channel membership and authorisation state, and the
// per-shard inbound queues the event-bus role drains.
//
// Safe for concurrent use. An inbound queue is a FIFO under its own mutex,
// taken for one push or one poll; concurrent polls of one shard take
// distinct events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/slot.h"
#include "bus/adapter.h"
#include "rt/oneshot.h"
#include "zura/channel/membership.h"
#include "zura/node/node_types.h"

namespace zav::zura {

class SubscriberRoster;
class AuthGuard;
class ChannelConfigRegistry;
class TokenCache;
class TokenChain;

// Inbound events of one shard, oldest first. Bounded, since peers fill it
// and nothing says the bus ever polls.
class ShardQueue {
 public:
  static constexpr size_t kCapacity = 65536;

  void push(bus::StoredEvent event);
  // All of `events` or, when they would take the queue past its capacity,
  // none; false then.
  bool push_all(std::vector<bus::StoredEvent>& events);
  // Takes up to `limit` of the oldest events; `more` tells whether any are
  // left afterwards.
  std::vector<bus::StoredEvent> take(size_t limit, bool& more);
  [[nodiscard]] size_t len() const;

 private:
  mutable std::mutex mu_;
  std::deque<bus::StoredEvent> events_;  // under mu_
};

struct MembershipWaiter {
  uint64_t expected_peer = 0;
  std::shared_ptr<rt::OneshotSender<membership::Ack>> reply;
};

// The throttle state of one peer's authentication failures.
struct AuthFailureState {
  std::optional<base::MonoTime> window_start;  // absent before a failure and after a lapsed throttle
  std::optional<base::MonoTime> throttled_until;
  uint16_t failures = 0;  // saturates
};

// A token chain kept for a (peer, channel hash) subscription.
struct RetainedChain {
  std::shared_ptr<const TokenChain> chain;
  bool verified = false;
  // What the chain was checked against: the channel hash, or the queue
  // group's hash for a gated group.
  uint64_t hash = 0;
};

struct NodeChannels {
  NodeIdMap<std::shared_ptr<ShardQueue>> inbound_queues;  // keyed by shard id
  // Inbound events refused because their shard's queue was full.
  SharedCounter inbound_events_dropped = make_counter();
  std::shared_ptr<SubscriberRoster> roster;
  base::Slot<const ChannelConfigRegistry> channel_configs;  // empty: permissive channels
  NodeIdMap<MembershipWaiter> membership_waiters;           // keyed by nonce
  std::shared_ptr<AuthGuard> auth_guard;
  NodeIdMap<AuthFailureState> auth_failures;
  base::Slot<TokenCache> token_cache;
  base::ShardedMap<std::pair<uint64_t, uint64_t>, RetainedChain> retained_chains;
  NodeIdMap<std::shared_ptr<const TokenChain>> token_chains;

  // The queue of `shard`, created on first use (the data path's push).
  [[nodiscard]] std::shared_ptr<ShardQueue> queue_for(uint16_t shard);
};

}  // namespace zav::zura
