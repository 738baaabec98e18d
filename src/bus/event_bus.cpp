#include "bus/event_bus.h"

#include <fmt/format.h>

#include <chrono>

#include "base/clock.h"
#include "base/saturating.h"
#include "base/text_debug.h"
#include "bus/batch_worker.h"
#include "bus/nonce.h"
#include "bus/shard/shard_manager.h"
#include "rt/mpsc.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::bus {

struct EventBus::ShardWorkers {
  rt::TaskHandle<void> batch_worker;
  rt::TaskHandle<void> drain_task;
};

struct EventBus::SenderSlot {
  BatchSender tx;
};

namespace {

using base::Duration;
using base::MonoTime;

// Deadlines and ages on base's process clock, so that tests can step them.
MonoTime deadline_after(Duration d) { return base::deadline_after(base::mono_now(), d); }

AdapterError lost_error(uint64_t n) {
  return AdapterError::fatal(fmt::format("{} accepted event(s) could not be delivered and were dropped", n));
}

}  // namespace

EventBus::EventBus()
    : shutting_down_(std::make_shared<std::atomic<bool>>(false)),
      ingest_stopped_(std::make_shared<std::atomic<bool>>(false)),
      counters_(std::make_shared<BusCounters>()),
      give_up_(std::make_shared<GiveUpAt>()) {}

Task<base::Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create_with_adapter(
    EventBusConfig config, std::unique_ptr<Adapter> adapter) {
  if (auto v = config.validate(); !v) co_return base::fail(AdapterError::fatal(v.error().to_string()));
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return base::fail(AdapterError::fatal("the event bus must be built on a runtime"));

  auto init = co_await rt::timeout(config.adapter_timeout, adapter->init());
  if (!init) co_return base::fail(AdapterError::fatal("adapter init timed out"));
  if (!*init) co_return base::fail(std::move(init->error()));
  std::shared_ptr<Adapter> shared_adapter(std::move(adapter));

  std::shared_ptr<ShardManager> manager;
  if (config.scaling) {
    auto m = ShardManager::with_mapper(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                       *config.scaling);
    if (!m) co_return base::fail(AdapterError::fatal(m.error().to_string()));
    manager = std::move(*m);
  } else {
    manager = std::make_shared<ShardManager>(config.num_shards, config.ring_buffer_capacity,
                                             config.backpressure_mode);
  }

  std::shared_ptr<EventBus> bus(new EventBus());
  bus->shard_manager_ = manager;
  bus->counters_->shards.assign(manager->table().counters().begin(), manager->table().counters().end());
  bus->adapter_ = shared_adapter;
  bus->max_event_size_ = shared_adapter->max_event_size().value_or(SIZE_MAX);
  bus->poll_merger_.store(std::make_shared<const PollMerger>(manager->shard_ids(), shared_adapter));

  if (config.producer_nonce_path) {
    auto n = PersistentProducerNonce::load_or_create(*config.producer_nonce_path);
    if (!n) {
      // Released without starting anything: the rings are empty and no
      // task exists, so the release has nothing to count.
      bus->shutdown_completed_.store(true);
      co_return base::fail(AdapterError::fatal(fmt::format("failed to load/create producer-nonce file at {}: {}",
                                                           display_path(*config.producer_nonce_path),
                                                           n.error().to_string())));
    }
    bus->producer_nonce_ = *n;
  } else {
    bus->producer_nonce_ = batch_process_nonce();
  }

  auto clock = std::make_shared<DrainClock>(manager->table().size());
  bus->drain_clock_ = clock;
  bus->drain_clock_task_ =
      std::make_unique<rt::TaskHandle<void>>(spawn_drain_clock(clock, manager, bus->shutting_down_));
  for (uint32_t i = 0; i < config.num_shards; ++i) {
    auto id = static_cast<uint16_t>(i);
    auto [tx, rx] = rt::mpsc::bounded<EventList>(kBatchChannelCapacity);
    auto workers = std::make_unique<ShardWorkers>();
    auto slices = std::make_shared<SlicePool>();
    BatchWorkerArgs args{config.batch,    config.adapter_timeout, config.dispatch_retries, id,
                         shared_adapter,  manager,                bus->counters_,          bus->producer_nonce_,
                         bus->give_up_,   slices};
    workers->batch_worker = spawn_batch_worker(std::move(args), std::move(rx));
    workers->drain_task =
        spawn_drain_worker_for_shard(id, manager, tx, bus->shutting_down_, bus->ingest_stopped_, clock, slices);
    bus->shard_workers_.emplace(id, std::move(workers));
    bus->batch_senders_.emplace(id, std::make_unique<SenderSlot>(SenderSlot{std::move(tx)}));
  }
  bus->config_ = std::move(config);
  co_return bus;
}

EventBus::~EventBus() {
  shutting_down_->store(true);
  ingest_stopped_->store(true);
  if (!shutdown_completed_.load() && shard_manager_)
    counters_->lose(StripedInFlight::slot_for_current_thread(), shard_manager_->queued_events());
  // The tasks run on and end by themselves once their channel closes.
  for (auto& [id, w] : shard_workers_) {
    w->batch_worker.detach();
    w->drain_task.detach();
  }
  if (drain_clock_) drain_clock_->resume();
  if (drain_clock_task_) drain_clock_task_->detach();
}

base::Result<IngestResult, IngestionError> EventBus::ingest_raw(RawEvent event) {
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::ShuttingDown, {}});
  }
  auto r = push_entered(slot, event);
  in_flight_.exit(slot);
  return r;
}

base::Result<IngestResult, IngestionError> EventBus::push_entered(size_t slot, RawEvent& event) {
  if (event.bytes.size() > max_event_size_) {
    counters_->events_dropped.add(slot, 1);
    return base::fail(too_large(event.bytes.size()));
  }
  const ShardManager& mgr = *shard_manager_;
  uint16_t id = mgr.select_shard_by_hash(event.hash);
  ptrdiff_t pos = mgr.position_of(id);
  if (pos < 0) {
    counters_->events_dropped.add(slot, 1);
    return base::fail(IngestionError{IngestionErrorKind::NoRoutableShard, {}});
  }
  auto r = [&] {
    auto g = mgr.table().shards()[static_cast<size_t>(pos)]->lock();
    return mgr.push_with_backpressure(*g, id, event.bytes);
  }();
  event.bytes = base::Bytes();
  (r ? counters_->events_ingested : counters_->events_dropped).add(slot, 1);
  drain_clock_->resume_if_parked();
  return r;
}

IngestionError EventBus::too_large(size_t size) const {
  return IngestionError{IngestionErrorKind::TooLarge,
                        fmt::format("{} bytes, the {} adapter carries at most {}", size, adapter_->name(),
                                    max_event_size_)};
}

base::Result<IngestResult, IngestionError> EventBus::ingest(const Event& event) {
  std::string text;
  text.reserve(128);
  auto written = write_event_json(event.value, text);
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::ShuttingDown, {}});
  }
  if (!written) {
    counters_->events_dropped.add(slot, 1);
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::Serialization, written.error().to_string()});
  }
  auto raw = RawEvent::from_bytes(base::Bytes(std::move(text)));
  auto r = push_entered(slot, raw);
  in_flight_.exit(slot);
  return r;
}

size_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) {
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return 0;
  }
  size_t n = ingest_raw_batch_entered(slot, events, 0);
  in_flight_.exit(slot);
  return n;
}

size_t EventBus::ingest_batch(std::span<const Event> events) {
  std::vector<RawEvent> raw;
  raw.reserve(events.size());
  uint64_t refused = 0;
  for (const auto& e : events) {
    std::string text;
    text.reserve(128);
    if (!write_event_json(e.value, text)) {
      ++refused;  // counted as dropped, never stored as something it was not
      continue;
    }
    raw.push_back(RawEvent::from_bytes(base::Bytes(std::move(text))));
  }
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return 0;
  }
  size_t n = ingest_raw_batch_entered(slot, raw, refused);
  in_flight_.exit(slot);
  return n;
}

size_t EventBus::ingest_raw_batch_entered(size_t slot, std::vector<RawEvent>& events, uint64_t refused) {
  if (events.empty()) {
    if (refused > 0) counters_->events_dropped.add(slot, refused);
    return 0;
  }
  const ShardManager& mgr = *shard_manager_;
  const ShardTable& table = mgr.table();
  size_t p = table.size() == 0 ? 1 : table.size();
  std::vector<std::vector<base::Bytes>> buckets(p);
  std::vector<uint16_t> ids(p, 0);
  if (events.size() >= p) {
    size_t room = 2 * (events.size() / p);
    for (auto& b : buckets) b.reserve(room);
  }
  uint64_t unroutable = 0;
  uint64_t oversized = 0;
  for (auto& e : events) {
    if (e.bytes.size() > max_event_size_) {
      ++oversized;
      continue;
    }
    uint16_t id = mgr.select_shard_by_hash(e.hash);
    ptrdiff_t pos = mgr.position_of(id);
    if (pos < 0) {
      ++unroutable;
      continue;
    }
    auto& bucket = buckets[static_cast<size_t>(pos)];
    if (bucket.empty()) ids[static_cast<size_t>(pos)] = id;
    bucket.push_back(std::move(e.bytes));
  }
  uint64_t accepted = 0;
  for (size_t pos = 0; pos < buckets.size(); ++pos) {
    auto& bucket = buckets[pos];
    if (bucket.empty()) continue;
    auto g = table.shards()[pos]->lock();
    const uint64_t now = g->timestamps().elapsed();  // one reading stamps the whole bucket
    for (auto& payload : bucket)
      if (mgr.push_with_backpressure(*g, ids[pos], payload, now)) ++accepted;
  }
  buckets.clear();  // refused payloads go here, outside every lock
  drain_clock_->resume_if_parked();
  if (accepted > 0) counters_->events_ingested.add(slot, accepted);
  uint64_t dropped = events.size() - accepted - unroutable + refused;
  if (dropped > 0) counters_->events_dropped.add(slot, dropped);
  return static_cast<size_t>(accepted);
}

Duration EventBus::delivery_timeout() const {
  return config_.delivery_timeout ? *config_.delivery_timeout : config_.adapter_timeout;
}

// Where one shard stood when a flush began: the events its ring had
// accepted, and, once every one of them has left the ring, how many events
// the ring had handed on by then. Events leave the ring in order (popped or
// evicted) and popped ones settle in order, so the shard is done once that
// many have settled.
struct EventBus::FlushMark {
  uint64_t accepted = 0;
  std::optional<uint64_t> popped_when_left;
  bool done = false;
};

uint64_t EventBus::undelivered(std::vector<FlushMark>& marks) const {
  const auto& table = shard_manager_->table();
  uint64_t pending = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    FlushMark& m = marks[i];
    if (m.done) continue;
    uint64_t in_ring = 0;
    uint64_t popped = 0;
    if (!m.popped_when_left) {
      auto g = table.shards()[i]->lock();
      uint64_t head = g->ring().head();
      popped = g->popped();
      if (head >= m.accepted) {
        m.popped_when_left = popped;
      } else {
        in_ring = m.accepted - head;
      }
    }
    if (m.popped_when_left) popped = *m.popped_when_left;
    uint64_t settled = table.counters()[i]->events_settled.load();
    uint64_t in_transit = popped > settled ? popped - settled : 0;
    if (m.popped_when_left && in_transit == 0) {
      m.done = true;
      continue;
    }
    pending = base::saturating_add(pending, base::saturating_add(in_ring, in_transit));
  }
  return pending;
}

Task<AdapterResult> EventBus::flush() {
  auto self = shared_from_this();
  const Duration limit = delivery_timeout();
  const MonoTime deadline = deadline_after(limit);
  const uint64_t reported = lost_reported_.load();

  std::vector<FlushMark> marks(shard_manager_->table().size());
  for (size_t i = 0; i < marks.size(); ++i) marks[i].accepted = shard_manager_->table().shards()[i]->lock()->ring().tail();
  Duration nap = Duration::from_micros(100);
  for (;;) {
    uint64_t pending = undelivered(marks);
    if (pending == 0) break;
    if (base::mono_now() >= deadline)
      co_return base::fail(AdapterError::transient(
          fmt::format("{} event(s) accepted before the flush were not delivered within its limit of {}", pending,
                      base::duration_debug(limit))));
    co_await rt::sleep(nap);
    nap = std::min(nap.saturating_mul(2), Duration::from_millis(10));
  }

  auto r = co_await rt::timeout(config_.adapter_timeout, adapter_->flush());
  if (!r) co_return base::fail(AdapterError::fatal("adapter flush timed out"));
  if (!*r) co_return base::fail(std::move(r->error()));

  // Losses since the last flush that completed: each concurrent flush
  // reports those of its own window. The total also comes down, when the
  // adapter finds a batch it was thought to have lost, and the mark follows
  // it so that a later loss is still reported.
  uint64_t lost = counters_->lost();
  uint64_t seen = lost_reported_.load();
  while (seen != lost && !lost_reported_.compare_exchange_weak(seen, lost)) {
  }
  if (lost > reported) co_return base::fail(lost_error(lost - reported));
  co_return AdapterResult{};
}

Task<AdapterResult> EventBus::shutdown_via_ref() {
  auto self = shared_from_this();
  bool expected = false;
  if (!shutting_down_->compare_exchange_strong(expected, true)) {
    auto deadline = deadline_after(Duration::from_secs(10));
    for (;;) {
      if (shutdown_completed_.load()) co_return AdapterResult{};
      if (base::mono_now() >= deadline)
        co_return base::fail(AdapterError::transient(std::string(kSecondShutdownText)));
      co_await rt::sleep(Duration::from_millis(1));
    }
  }
  drain_clock_->resume();  // a parked clock sees the flag and wakes the drain tasks

  std::optional<std::pair<uint64_t, uint64_t>> in_flight_record;
  auto deadline = deadline_after(Duration::from_secs(5));
  for (;;) {
    if (in_flight_.total() == 0) break;
    if (base::mono_now() >= deadline) {
      in_flight_record.emplace(in_flight_.total(), counters_->events_ingested.load());
      break;
    }
    co_await rt::sleep(Duration::from_millis(1));
  }
  ingest_stopped_->exchange(true);
  // The batch workers offer what is left within the delivery limit, then
  // give the rest up (counted), so that a dead backend cannot hold the
  // shutdown for a time-out per batch.
  give_up_->set(deadline_after(delivery_timeout()));

  std::map<uint16_t, std::unique_ptr<ShardWorkers>> workers;
  {
    std::lock_guard lk(workers_mu_);
    workers.swap(shard_workers_);
  }
  if (drain_clock_task_) (void)co_await drain_clock_task_->join();
  for (auto& [id, w] : workers) (void)co_await w->drain_task.join();  // a failed task is passed over
  {
    std::unique_lock lk(senders_mu_);
    batch_senders_.clear();
  }
  for (auto& [id, w] : workers) (void)co_await w->batch_worker.join();

  (void)co_await rt::timeout(config_.adapter_timeout, adapter_->flush());  // its outcome does not matter here
  auto r = co_await rt::timeout(config_.adapter_timeout, adapter_->shutdown());
  if (!r) co_return base::fail(AdapterError::fatal("adapter shutdown timed out"));
  counters_->recovered(adapter_->recovered_events());  // what its shutdown found of batches given up

  if (in_flight_record) {
    auto [pending, at_timeout] = *in_flight_record;
    uint64_t now = counters_->events_ingested.load();
    uint64_t since = now > at_timeout ? now - at_timeout : 0;
    if (pending > since) counters_->lose(StripedInFlight::slot_for_current_thread(), pending - since);
  }
  shutdown_completed_.store(true);
  // Every loss no flush has reported, including those of this shutdown.
  uint64_t lost = counters_->lost();
  uint64_t reported = lost_reported_.exchange(lost);
  if (lost > reported) co_return base::fail(lost_error(lost - reported));
  co_return std::move(*r);
}

Task<AdapterResult> EventBus::shutdown(std::shared_ptr<EventBus> bus) {
  auto r = co_await bus->shutdown_via_ref();
  bus.reset();
  co_return r;
}

Task<base::Result<ConsumeResponse, ConsumerError>> EventBus::poll(ConsumeRequest request) {
  auto merger = poll_merger_.load();
  co_return co_await PollMerger::poll(std::move(merger), std::move(request));
}

BusStats EventBus::stats() const { return counters_->snapshot(); }

ShardTotals EventBus::shard_totals() const {
  ShardTotals t;
  for (const auto& c : shard_manager_->table().counters()) {
    t.shard_events_ingested = base::saturating_add(t.shard_events_ingested, c->events_ingested.load());
    t.shard_events_dropped = base::saturating_add(t.shard_events_dropped, c->events_dropped.load());
    t.shard_batches_dispatched = base::saturating_add(t.shard_batches_dispatched, c->batches_dispatched.load());
  }
  return t;
}

uint16_t EventBus::num_shards() const { return shard_manager_->num_shards(); }

}  // namespace zav::bus
