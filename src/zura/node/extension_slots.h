// Extension slots: handlers other subsystems install on a node after it is
// built (migration, replication, greedy caching, blob transfer, the fold
// aggregator), and the interfaces they implement. Every slot starts empty.
//
// Safe for concurrent use: the inbound path reads a slot under its read
// lock (or by an atomic load); setters hold the write lock only for the
// swap.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/slot.h"
#include "brimholt/error.h"
#include "rt/oneshot.h"
#include "rt/task.h"

namespace zav::zura {

struct CapabilitySet;

// Routes an inbound replication message (subprotocol 0x0E00) to its
// channel's runtime.
class ReplicationInboundRouter {
 public:
  virtual ~ReplicationInboundRouter() = default;
  virtual void try_route(uint64_t sender_node_id, std::span<const uint8_t> message) = 0;
};

// Sees every data event delivered on a channel.
class GreedyObserver {
 public:
  virtual ~GreedyObserver() = default;
  virtual void observe_event(uint16_t channel_hash, uint64_t origin_hash, const CapabilitySet* publisher,
                             const base::Bytes& event) = 0;
};

// Takes the events of subprotocol 0x0F00.
class GreedyInboundHandler {
 public:
  virtual ~GreedyInboundHandler() = default;
  virtual void on_events(uint64_t sender_node_id, std::span<const base::Bytes> events) = 0;
};

// Handles subprotocol 0x0500; answers with messages to send, each with its
// destination node id.
class MigrationSubprotocolHandler {
 public:
  virtual ~MigrationSubprotocolHandler() = default;
  virtual std::vector<std::pair<base::Bytes, uint64_t>> handle_message(std::span<const uint8_t> message,
                                                                      uint64_t from_node_id) = 0;
};

// Serves and receives chunk transfers (subprotocol 0x1100). The inbound
// path names the session peer a packet or reset came from: a transfer
// accepts them only from the holder it asked.
class BlobTransferEngine {
 public:
  virtual ~BlobTransferEngine() = default;
  virtual void on_data(uint64_t sender, uint64_t stream_id, uint64_t sequence,
                       std::span<const base::Bytes> events) = 0;
  // Ends the receive of transfer `stream_id` with `failure`, when `sender`
  // is its holder.
  virtual void finish(uint64_t sender, uint64_t stream_id, std::string_view failure) = 0;
  // Serves one chunk request of `sender` on `stream_id`; nothing when the
  // node it serves for is gone. The returned task runs detached.
  [[nodiscard]] virtual std::optional<rt::Task<void>> on_request(uint64_t sender, uint64_t stream_id,
                                                                 std::array<uint8_t, 32> hash) = 0;

  // ---- streams ----
  // The fetch side: a transfer this node waits for on `stream_id` from
  // `holder`; the engine sends the chunk (or its error) on `reply` once.
  // An engine that only serves drops the reply, which ends the fetch.
  using FetchReply = rt::OneshotSender<base::Result<base::Bytes, brimholt::BlobError>>;
  virtual void register_pending(uint64_t /*stream_id*/, uint64_t /*holder*/, std::array<uint8_t, 32> /*hash*/,
                                FetchReply /*reply*/) {}
  // Withdraws a pending transfer; the holder it named, or none.
  virtual std::optional<uint64_t> remove_pending(uint64_t /*stream_id*/) { return std::nullopt; }
  virtual void close_receive_stream(uint64_t /*holder*/, uint64_t /*stream_id*/) {}
  // ---- end streams ----
};

class AggregatorRegistry;

// A slot read under its reader-writer lock.
template <class T>
class LockedSlot {
 public:
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::shared_lock lk(mu_);
    return value_;
  }
  // Runs `f(T*)` (null when empty) under the read lock, so a setter waits
  // for the call in progress.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::shared_lock lk(mu_);
    return f(value_.get());
  }
  // Replaces the content; the previous occupant is released after the lock.
  void set(std::shared_ptr<T> value) {
    {
      std::unique_lock lk(mu_);
      value_.swap(value);
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<T> value_;
};

struct NodeSlots {
  base::Slot<MigrationSubprotocolHandler> migration_handler;
  LockedSlot<ReplicationInboundRouter> replication_router;
  LockedSlot<GreedyInboundHandler> greedy_inbound;
  LockedSlot<GreedyObserver> greedy_observer;
  LockedSlot<BlobTransferEngine> blob_transfer;
  base::Slot<AggregatorRegistry> aggregator_registry;
};

}  // namespace zav::zura
