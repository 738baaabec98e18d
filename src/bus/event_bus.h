// EventBus: the in-process sharded event bus.
//
// Producers on any threads ingest events (synchronously, on their own
// thread); each event goes to the shard its XXH3-64 picks and waits in that
// shard's ring. Per shard, a drain task and a batch worker on the bus's
// runtime move the events to the one adapter in batches. Consumers poll them
// back across all shards with a resumable cursor. `flush` is a reusable
// delivery barrier; `shutdown_via_ref` ends the bus for good.
//
// Safe for concurrent use. Held by std::shared_ptr: the asynchronous
// operations keep the bus alive until they complete. Releasing the last
// reference without a completed shutdown counts the events still in the
// rings as dropped; the shard tasks then deliver what they can and end by
// themselves.
//
// Ingest and shutdown meet through the in-flight stripes and the
// `shutting_down` flag, all sequentially consistent: an ingest enters its
// stripe before it reads the flag, shutdown raises the flag before it reads
// the stripes, so once shutdown has read zero no ingest can still reach a
// ring and the final drain sees every accepted event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/slot.h"
#include "bus/adapter.h"
#include "bus/bus_counters.h"
#include "bus/config.h"
#include "bus/consumer/poll_merger.h"
#include "bus/event.h"
#include "bus/in_flight.h"
#include "bus/task.h"

namespace zav::rt {
class Runtime;
}

namespace zav::rt {
template <class T>
class TaskHandle;
}  // namespace zav::rt

namespace zav::bus {

class DrainClock;

class ShardManager;
class GiveUpAt;

inline constexpr std::string_view kSecondShutdownText =
    "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed "
    "flipped. The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier.";

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  // Validates the configuration, initialises `adapter` within
  // `adapter_timeout`, builds the shards, the poll merger and the nonce, and
  // starts every shard's batch worker and drain task. Must run on a runtime
  // thread: the shard tasks are spawned on that runtime. Yields the running
  // bus or the first failure. Cancellation abandons the construction;
  // nothing started is left behind. (`create_bus`, bus/backends/, builds
  // the adapter a configuration names first.)
  static Task<base::Result<std::shared_ptr<EventBus>, AdapterError>> create_with_adapter(
      EventBusConfig config, std::unique_ptr<Adapter> adapter);

  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // On the caller's thread; never waits for the runtime.
  [[nodiscard]] base::Result<IngestResult, IngestionError> ingest_raw(RawEvent event);
  [[nodiscard]] base::Result<IngestResult, IngestionError> ingest(const Event& event);
  // How many were accepted.
  size_t ingest_raw_batch(std::vector<RawEvent> events);
  // Events the JSON writer refuses are counted as dropped, not ingested.
  size_t ingest_batch(std::span<const Event> events);

  // A delivery barrier: completes once every event accepted before the call
  // has been handed to the adapter (or lost, see below) and the adapter's own
  // flush has answered. Fails with Transient naming how many of those events
  // are still undelivered when the delivery limit (`delivery_timeout`, by
  // default the adapter time-out) runs out; with the adapter's flush error,
  // or Fatal "adapter flush timed out"; or with Fatal naming how many
  // accepted events were lost (evicted by a full ring, or given up after
  // every attempt) since the last flush that completed. The bus keeps
  // running either way. Cancellation stops the waiting and changes nothing.
  Task<AdapterResult> flush();
  // Refuses new ingests, lets the running ones finish, stops the shard tasks
  // after they have offered every event to the adapter within the delivery
  // limit (the rest is given up and counted), then flushes and shuts down
  // the adapter. Fails with Fatal "adapter shutdown timed out", else with
  // Fatal naming how many accepted events were lost and not reported by a
  // flush, else with the adapter's shutdown error. A second caller waits
  // (10 s at most) for the first to complete. The bus must not be cancelled
  // mid-shutdown; the first caller's work is not resumable.
  Task<AdapterResult> shutdown_via_ref();
  // shutdown_via_ref, then drops the caller's reference.
  static Task<AdapterResult> shutdown(std::shared_ptr<EventBus> bus);
  [[nodiscard]] bool is_shutdown_completed() const { return shutdown_completed_.load(); }

  // The merged poll of every shard (or the requested ones).
  Task<base::Result<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request);

  // Readable at any time, also after shutdown.
  [[nodiscard]] BusStats stats() const;
  // The counters themselves; they outlive the bus while held, so a front
  // that lets go of the bus at shutdown can still read the final totals.
  [[nodiscard]] std::shared_ptr<const BusCounters> counters() const { return counters_; }
  [[nodiscard]] ShardTotals shard_totals() const;
  [[nodiscard]] uint16_t num_shards() const;
  [[nodiscard]] const EventBusConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
  [[nodiscard]] const std::shared_ptr<ShardManager>& shard_manager() const { return shard_manager_; }
  [[nodiscard]] uint64_t producer_nonce() const { return producer_nonce_; }
  // Ingest calls now between their start and end.
  [[nodiscard]] uint64_t ingests_in_flight() const { return in_flight_.total(); }

  struct ShardWorkers;
  struct SenderSlot;
  struct FlushMark;

 private:
  EventBus();
  size_t ingest_raw_batch_entered(size_t slot, std::vector<RawEvent>& events, uint64_t refused);
  base::Result<IngestResult, IngestionError> push_entered(size_t slot, RawEvent& event);
  [[nodiscard]] IngestionError too_large(size_t size) const;
  [[nodiscard]] base::Duration delivery_timeout() const;
  // Events accepted before the marks were taken that have not settled yet;
  // marks shards done as it goes.
  uint64_t undelivered(std::vector<FlushMark>& marks) const;

  StripedInFlight in_flight_;
  std::shared_ptr<ShardManager> shard_manager_;
  std::shared_ptr<Adapter> adapter_;
  base::Slot<const PollMerger> poll_merger_;
  std::mutex workers_mu_;
  std::map<uint16_t, std::unique_ptr<ShardWorkers>> shard_workers_;  // under workers_mu_
  // The idle looks of every drain task, and the task that takes them.
  std::shared_ptr<DrainClock> drain_clock_;
  std::unique_ptr<rt::TaskHandle<void>> drain_clock_task_;
  std::shared_mutex senders_mu_;
  std::map<uint16_t, std::unique_ptr<SenderSlot>> batch_senders_;  // under senders_mu_
  uint64_t producer_nonce_ = 1;
  std::shared_ptr<std::atomic<bool>> shutting_down_;
  std::shared_ptr<std::atomic<bool>> ingest_stopped_;
  std::shared_ptr<BusCounters> counters_;
  EventBusConfig config_;
  std::atomic<bool> shutdown_completed_{false};
  // The largest the adapter's max_event_size allows; SIZE_MAX without one.
  size_t max_event_size_ = SIZE_MAX;
  std::shared_ptr<GiveUpAt> give_up_;
  // `events_lost` as of the last flush that completed (or shutdown).
  std::atomic<uint64_t> lost_reported_{0};
};

}  // namespace zav::bus
