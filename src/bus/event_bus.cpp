#include "bus/event_bus.h"

#include <fmt/format.h>

#include <chrono>

#include "bus/batch_worker.h"
#include "bus/detail/within.h"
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

using Clock = std::chrono::steady_clock;
using base::Duration;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Clock::time_point deadline_after(Duration d) {
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  auto ns = d.to_chrono();
  return ns >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(ns);
}

Duration elapsed_since(Clock::time_point t) {
  auto d = Clock::now() - t;
  return d.count() <= 0 ? Duration::zero()
                        : Duration::from_nanos(static_cast<uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace

EventBus::EventBus()
    : shutting_down_(std::make_shared<std::atomic<bool>>(false)),
      ingest_stopped_(std::make_shared<std::atomic<bool>>(false)),
      counters_(std::make_shared<BusCounters>()) {}

Task<base::Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create_with_adapter(
    EventBusConfig config, std::unique_ptr<Adapter> adapter) {
  if (auto v = config.validate(); !v) co_return base::fail(AdapterError::fatal(v.error().to_string()));
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return base::fail(AdapterError::fatal("the event bus must be built on a runtime"));

  auto init = co_await detail::within(config.adapter_timeout, adapter->init());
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
  bus->adapter_ = shared_adapter;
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

  for (uint32_t i = 0; i < config.num_shards; ++i) {
    auto id = static_cast<uint16_t>(i);
    auto [tx, rx] = rt::mpsc::bounded<EventList>(kBatchChannelCapacity);
    auto workers = std::make_unique<ShardWorkers>();
    BatchWorkerArgs args{config.batch,    config.adapter_timeout, config.dispatch_retries, id,
                         shared_adapter,  manager,                bus->counters_,          bus->producer_nonce_};
    workers->batch_worker = spawn_batch_worker(std::move(args), std::move(rx));
    workers->drain_task = spawn_drain_worker_for_shard(id, manager, tx, bus->shutting_down_, bus->ingest_stopped_);
    bus->shard_workers_.emplace(id, std::move(workers));
    bus->batch_senders_.emplace(id, std::make_unique<SenderSlot>(SenderSlot{std::move(tx)}));
  }
  bus->config_ = std::move(config);
  co_return bus;
}

EventBus::~EventBus() {
  shutting_down_->store(true);
  ingest_stopped_->store(true);
  if (!shutdown_completed_.load() && shard_manager_) {
    uint64_t queued = shard_manager_->queued_events();
    if (queued > 0) counters_->events_dropped.add(StripedInFlight::slot_for_current_thread(), queued);
  }
  // The tasks run on and end by themselves once their channel closes.
  for (auto& [id, w] : shard_workers_) {
    w->batch_worker.detach();
    w->drain_task.detach();
  }
}

base::Result<IngestResult, IngestionError> EventBus::ingest_raw(RawEvent event) {
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::ShuttingDown, {}});
  }
  const ShardManager& mgr = *shard_manager_;
  uint16_t id = mgr.select_shard_by_hash(event.hash);
  ptrdiff_t pos = mgr.position_of(id);
  if (pos < 0) {
    counters_->events_dropped.add(slot, 1);
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::NoRoutableShard, {}});
  }
  auto r = [&] {
    auto g = mgr.table().shards()[static_cast<size_t>(pos)]->lock();
    return mgr.push_with_backpressure(*g, id, event.bytes);
  }();
  event.bytes = base::Bytes();
  (r ? counters_->events_ingested : counters_->events_dropped).add(slot, 1);
  in_flight_.exit(slot);
  return r;
}

base::Result<IngestResult, IngestionError> EventBus::ingest(const Event& event) {
  const size_t slot = StripedInFlight::slot_for_current_thread();
  in_flight_.enter(slot);
  if (shutting_down_->load()) {
    in_flight_.exit(slot);
    return base::fail(IngestionError{IngestionErrorKind::ShuttingDown, {}});
  }
  auto r = shard_manager_->ingest(event);
  (r ? counters_->events_ingested : counters_->events_dropped).add(slot, 1);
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
  for (auto& e : events) {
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
  if (accepted > 0) counters_->events_ingested.add(slot, accepted);
  uint64_t dropped = events.size() - accepted - unroutable + refused;
  if (dropped > 0) counters_->events_dropped.add(slot, dropped);
  return static_cast<size_t>(accepted);
}

Task<AdapterResult> EventBus::flush() {
  auto self = shared_from_this();
  const auto start = Clock::now();
  Duration nap = Duration::from_micros(100);
  while (!shard_manager_->all_shards_empty() && elapsed_since(start) < Duration::from_secs(5)) {
    co_await rt::sleep(nap);
    nap = std::min(nap.saturating_mul(2), Duration::from_millis(10));
  }

  const uint64_t target = counters_->events_ingested.load();
  uint64_t n = config_.num_shards == 0 ? 1 : config_.num_shards;
  Duration budget = std::min(config_.batch.max_delay.saturating_mul(n), Duration::from_secs(2));
  auto deadline = deadline_after(budget);
  Duration interval =
      std::max(Duration::from_nanos(config_.batch.max_delay.as_nanos_saturating() / 16), Duration::from_millis(1));
  for (;;) {
    uint64_t settled = sat_add(sat_add(counters_->events_dispatched->load(), counters_->events_dropped.load()),
                               counters_->events_dispatch_failed->load());
    if (settled >= target && shard_manager_->all_shards_empty()) break;
    if (Clock::now() >= deadline) break;
    co_await rt::sleep(interval);
  }

  auto r = co_await detail::within(config_.adapter_timeout, adapter_->flush());
  if (!r) co_return base::fail(AdapterError::fatal("adapter flush timed out"));
  if (!*r) co_return base::fail(std::move(r->error()));

  // Batches given up on since the last flush that looked.
  uint64_t failed = counters_->batches_dispatch_failed->load();
  uint64_t seen = failures_reported_.load();
  while (seen < failed && !failures_reported_.compare_exchange_weak(seen, failed)) {
  }
  if (seen < failed)
    co_return base::fail(AdapterError::fatal(
        fmt::format("{} batch(es) could not be delivered to the adapter since the previous flush and were "
                    "given up after every dispatch attempt",
                    failed - seen)));
  co_return AdapterResult{};
}

Task<AdapterResult> EventBus::shutdown_via_ref() {
  auto self = shared_from_this();
  bool expected = false;
  if (!shutting_down_->compare_exchange_strong(expected, true)) {
    auto deadline = deadline_after(Duration::from_secs(10));
    for (;;) {
      if (shutdown_completed_.load()) co_return AdapterResult{};
      if (Clock::now() >= deadline) co_return base::fail(AdapterError::transient(std::string(kSecondShutdownText)));
      co_await rt::sleep(Duration::from_millis(1));
    }
  }

  std::optional<std::pair<uint64_t, uint64_t>> in_flight_record;
  auto deadline = deadline_after(Duration::from_secs(5));
  for (;;) {
    if (in_flight_.total() == 0) break;
    if (Clock::now() >= deadline) {
      in_flight_record.emplace(in_flight_.total(), counters_->events_ingested.load());
      break;
    }
    co_await rt::sleep(Duration::from_millis(1));
  }
  ingest_stopped_->exchange(true);

  std::map<uint16_t, std::unique_ptr<ShardWorkers>> workers;
  {
    std::lock_guard lk(workers_mu_);
    workers.swap(shard_workers_);
  }
  for (auto& [id, w] : workers) (void)co_await w->drain_task.join();  // a failed task is passed over
  {
    std::unique_lock lk(senders_mu_);
    batch_senders_.clear();
  }
  for (auto& [id, w] : workers) (void)co_await w->batch_worker.join();

  (void)co_await detail::within(config_.adapter_timeout, adapter_->flush());  // its outcome does not matter here
  auto r = co_await detail::within(config_.adapter_timeout, adapter_->shutdown());
  if (!r) co_return base::fail(AdapterError::fatal("adapter shutdown timed out"));

  if (in_flight_record) {
    auto [pending, at_timeout] = *in_flight_record;
    uint64_t now = counters_->events_ingested.load();
    uint64_t since = now > at_timeout ? now - at_timeout : 0;
    if (pending > since)
      counters_->events_dropped.add(StripedInFlight::slot_for_current_thread(), pending - since);
  }
  shutdown_completed_.store(true);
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

BusStats EventBus::stats() const {
  BusStats s;
  s.events_ingested = counters_->events_ingested.load();
  s.events_dropped = counters_->events_dropped.load();
  s.batches_dispatched = counters_->batches_dispatched->load();
  s.events_dispatched = counters_->events_dispatched->load();
  s.batches_dispatch_failed = counters_->batches_dispatch_failed->load();
  s.events_dispatch_failed = counters_->events_dispatch_failed->load();
  return s;
}

ShardTotals EventBus::shard_totals() const {
  ShardTotals t;
  for (const auto& c : shard_manager_->table().counters()) {
    t.shard_events_ingested = sat_add(t.shard_events_ingested, c->events_ingested.load());
    t.shard_events_dropped = sat_add(t.shard_events_dropped, c->events_dropped.load());
    t.shard_batches_dispatched = sat_add(t.shard_batches_dispatched, c->batches_dispatched.load());
  }
  return t;
}

uint16_t EventBus::num_shards() const { return shard_manager_->num_shards(); }

}  // namespace zav::bus
