#include "bus/batch_worker.h"

#include <algorithm>
#include <cmath>

#include "base/saturating.h"
#include "base/siphash.h"
#include "bus/shard/shard_manager.h"
#include "rt/mpsc.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::bus {
namespace {

base::Duration since(BatchWorker::Instant now, BatchWorker::Instant then) {
  if (now <= then) return base::Duration::zero();
  return base::Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count()));
}

Task<void> yield_now() {
  auto ex = co_await rt::this_task::executor;
  co_await rt::asio::post(ex, rt::use_task);
}

}  // namespace

BatchWorker::BatchWorker(const BatchConfig& config, uint16_t shard_id, uint64_t producer_nonce, Instant now)
    : config_(config),
      last_adjust_(now),
      current_batch_size_(config.min_size),
      producer_nonce_(producer_nonce),
      shard_id_(shard_id) {
  pending_.reserve(static_cast<size_t>(config_.max_size));
}

base::Duration BatchWorker::wait_time(Instant now) const {
  if (!batch_start_) return config_.max_delay;
  return config_.max_delay.saturating_sub(since(now, *batch_start_));
}

std::optional<Batch> BatchWorker::on_list(EventList list, Instant now) { return take_list(list, now); }

std::optional<Batch> BatchWorker::take_list(EventList& list, Instant now) {
  if (list.empty()) return check_timeout(now);
  if (pending_.empty()) batch_start_ = now;
  received_total_ = base::saturating_add(received_total_, list.size());
  uint64_t limit = config_.max_size;
  if (config_.adaptive) {
    update_size(now);
    limit = current_batch_size_;
  }
  // The list goes in whole, so a batch may pass its limit. It is moved into
  // the room `pending_` already has, unless it brings at least that much
  // room itself.
  if (pending_.empty() && list.capacity() >= pending_.capacity()) {
    std::swap(pending_, list);
  } else {
    pending_.insert(pending_.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  list.clear();
  if (pending_.size() >= limit) return close();
  return check_timeout(now);
}

void BatchWorker::update_size(Instant now) {
  history_.emplace_back(now, received_total_);
  auto window = std::chrono::duration_cast<Instant::duration>(config_.velocity_window.to_chrono());
  if (now.time_since_epoch().count() >= Instant::duration::min().count() + window.count()) {
    Instant cutoff = now - window;
    while (!history_.empty() && history_.front().first < cutoff) history_.pop_front();
  }
  while (history_.size() > kHistoryLimit) history_.pop_front();

  if (now < last_adjust_ || since(now, last_adjust_) <= base::Duration::from_millis(10)) return;

  uint64_t target = config_.min_size;
  if (history_.size() >= 2) {
    auto [t0, c0] = history_.front();
    auto [t1, c1] = history_.back();
    auto span_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    if (span_ns > 0) {
      // Events per second; the nanoseconds are scaled first so that whole
      // rates come out whole.
      double velocity = static_cast<double>(c1 > c0 ? c1 - c0 : 0) * 1e9 / static_cast<double>(span_ns);
      if (velocity > 0) {
        double t = velocity / 200.0;
        uint64_t v = t >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(t);
        target = std::clamp(v, config_.min_size, config_.max_size);
      }
    }
  }
  uint64_t next = base::saturating_add(base::saturating_mul(current_batch_size_, 3), target) / 4;
  current_batch_size_ = std::clamp(next, config_.min_size, config_.max_size);
  last_adjust_ = now;
}

std::optional<Batch> BatchWorker::check_timeout(Instant now) {
  if (pending_.empty() || !batch_start_) return std::nullopt;
  if (since(now, *batch_start_) < config_.max_delay) return std::nullopt;
  return close();
}

void BatchWorker::recycle(EventList spent) {
  if (!spent.empty() || spent.capacity() < config_.max_size) return;
  if (pending_.empty() && pending_.capacity() < config_.max_size) {
    std::swap(pending_, spent);
  } else if (spare_.capacity() < config_.max_size) {
    std::swap(spare_, spent);
  }
}

std::optional<Batch> BatchWorker::close_final() {
  if (pending_.empty()) return std::nullopt;
  return close();
}

Batch BatchWorker::close() {
  Batch b;
  b.shard_id = shard_id_;
  b.sequence = next_sequence_;
  b.producer_nonce = producer_nonce_ == 0 ? 1 : producer_nonce_;
  b.events = std::move(pending_);
  pending_ = EventList();
  if (spare_.capacity() >= config_.max_size) {
    std::swap(pending_, spare_);
  } else {
    pending_.reserve(static_cast<size_t>(config_.max_size));
  }
  next_sequence_ = base::saturating_add(next_sequence_, b.events.size());
  batch_start_.reset();
  return b;
}

base::Duration dispatch_backoff(uint16_t shard_id, uint32_t attempt) {
  uint64_t base_ms = 100ull << std::min<uint32_t>(attempt, 5);
  uint64_t h = base::SipHasher13().write_u16(shard_id).write_u32(attempt).finish();
  uint64_t ms = base_ms + h % (base_ms / 2) - base_ms / 4;
  return base::Duration::from_millis(std::max<uint64_t>(ms, 1));
}

base::Duration GiveUpAt::left(base::MonoTime now) const {
  auto at = ns_.load();
  if (at == std::numeric_limits<base::MonoTime::rep>::max()) return base::Duration::never();
  auto d = base::MonoTime(base::MonoTime::duration(at)) - now;
  if (d.count() <= 0) return base::Duration::zero();
  return base::Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

Task<bool> dispatch_batch(std::shared_ptr<Adapter> adapter, std::shared_ptr<const Batch> batch,
                          base::Duration timeout, uint32_t retries, uint16_t shard_id,
                          std::shared_ptr<const GiveUpAt> give_up) {
  const base::MonoTime first = base::mono_now();
  for (uint32_t attempt = 0;; ++attempt) {
    base::Duration limit = timeout;
    if (give_up) {
      limit = std::min(limit, give_up->left(base::mono_now()));
      if (limit.is_zero()) co_return false;
    }
    auto r = co_await rt::timeout(limit, adapter->on_batch(batch));
    if (r && *r) co_return true;
    if (r) {
      auto kind = r->error().kind;
      if (kind != AdapterErrorKind::Transient && kind != AdapterErrorKind::Backpressure) co_return false;
    }
    // A backend that is slow or restarting gets the adapter time-out to
    // recover before the batch is given up.
    base::Duration wait = dispatch_backoff(shard_id, attempt);
    base::Duration spent = since(base::mono_now(), first);
    bool in_budget = spent.saturating_add(wait) < timeout;
    if (!in_budget && attempt >= retries) co_return false;
    if (give_up && give_up->left(base::mono_now()) <= wait) co_return false;
    co_await rt::sleep(wait);
  }
}

namespace {

void account(const BatchWorkerArgs& a, bool ok, size_t events, bool shard_counters) {
  if (ok) {
    base::saturating_add(*a.counters->batches_dispatched, 1);
    base::saturating_add(*a.counters->events_dispatched, events);
    if (shard_counters) a.shard_manager->record_batch_dispatch(a.shard_id);
  } else {
    base::saturating_add(*a.counters->batches_dispatch_failed, 1);
    base::saturating_add(*a.counters->events_dispatch_failed, events);
    a.counters->lose(StripedInFlight::slot_for_current_thread(), events);
  }
  a.counters->recovered(a.adapter->recovered_events());
  // Settled after the totals, so that a flush that sees the events settled
  // also sees them counted.
  a.shard_manager->record_settled(a.shard_id, events);
}

// Yields the batch's list, emptied, when nothing else holds the batch any
// more, so that the worker fills it again instead of allocating a new one.
Task<EventList> dispatch_and_account(const BatchWorkerArgs& a, Batch b, bool shard_counters) {
  size_t n = b.events.size();
  auto shared = std::make_shared<Batch>(std::move(b));
  bool ok = co_await dispatch_batch(a.adapter, shared, a.adapter_timeout, a.dispatch_retries, a.shard_id, a.give_up);
  account(a, ok, n, shard_counters);
  EventList spent;
  if (shared.use_count() == 1) {
    spent = std::move(shared->events);
    spent.clear();
  }
  co_return spent;
}

Task<void> batch_worker_loop(BatchWorkerArgs args, BatchReceiver rx) {
  BatchWorker w(args.batch, args.shard_id, args.producer_nonce, base::mono_now());
  for (;;) {
    // With nothing pending a time-out would find nothing to close: the
    // worker sleeps until the next list instead of waking every max_delay.
    const base::Duration limit = w.pending() == 0 ? base::Duration::never() : w.wait_time(base::mono_now());
    auto got = co_await rt::timeout(limit, rx.recv());
    if (!got) {
      if (auto b = w.check_timeout(base::mono_now()))
        w.recycle(co_await dispatch_and_account(args, std::move(*b), true));
      continue;
    }
    if (!*got) {
      // Every sender is gone: the last, partly filled batch, then the end.
      if (auto b = w.close_final()) (void)co_await dispatch_and_account(args, std::move(*b), false);
      co_return;
    }
    EventList list = std::move(**got);
    auto b = w.take_list(list, base::mono_now());
    if (args.slices) args.slices->give(std::move(list));
    if (b) w.recycle(co_await dispatch_and_account(args, std::move(*b), true));
  }
}

constexpr base::Duration kIdleLook = base::Duration::from_micros(100);

// A new slice with room for `room` events, an emptied one when the pool has
// one that big.
EventList new_slice(SlicePool* pool, size_t room) {
  EventList slice = pool ? pool->take(room) : EventList();
  if (slice.capacity() < room) slice.reserve(room);
  return slice;
}

Task<void> drain_loop(uint16_t shard_id, std::shared_ptr<ShardManager> mgr, BatchSender tx,
                      std::shared_ptr<std::atomic<bool>> shutting_down, std::shared_ptr<std::atomic<bool>> ingest_stopped,
                      std::shared_ptr<DrainClock> clock, std::shared_ptr<SlicePool> slices) {
  EventList slice = new_slice(slices.get(), kDrainSlice);
  while (!shutting_down->load()) {
    ptrdiff_t pos = mgr->position_of(shard_id);
    if (pos < 0) co_return;
    size_t n;
    {
      auto g = mgr->table().shards()[static_cast<size_t>(pos)]->lock();
      n = g->pop_batch_into(slice, kDrainSlice);
    }
    if (n == 0) {
      if (clock && static_cast<size_t>(pos) < clock->size()) {
        co_await clock->idle(static_cast<size_t>(pos));
      } else {
        co_await rt::sleep(kIdleLook);
      }
      continue;
    }
    auto sent = co_await tx.send(std::move(slice));
    if (!sent) co_return;  // the worker is gone; the events go with the slice
    slice = new_slice(slices.get(), kDrainSlice);
  }

  // Final drain: once no ingest can add to the ring any more (or after 10 s).
  auto deadline = base::mono_now() + std::chrono::seconds(10);
  while (!ingest_stopped->load() && base::mono_now() < deadline) co_await rt::sleep(base::Duration::from_millis(1));
  slice = EventList();
  slice.reserve(kFinalDrainSlice);
  int empty_passes = 0;
  for (;;) {
    ptrdiff_t pos = mgr->position_of(shard_id);
    size_t n = 0;
    if (pos >= 0) {
      auto g = mgr->table().shards()[static_cast<size_t>(pos)]->lock();
      n = g->pop_batch_into(slice, kFinalDrainSlice);
    }
    if (n > 0) {
      empty_passes = 0;
      auto sent = co_await tx.send(std::move(slice));
      if (!sent) co_return;
      slice = EventList();
      slice.reserve(kFinalDrainSlice);
      continue;
    }
    if (++empty_passes > 1) co_return;
    co_await yield_now();
  }
}

}  // namespace

Task<void> run_drain_clock(std::shared_ptr<DrainClock> clock, std::shared_ptr<ShardManager> mgr,
                           std::shared_ptr<std::atomic<bool>> shutting_down) {
  const auto& shards = mgr->table().shards();
  const size_t n = std::min(shards.size(), clock->size());
  // Whether any ring holds events; wakes the drain tasks of those that do.
  auto look = [&] {
    bool any = false;
    for (size_t pos = 0; pos < n; ++pos) {
      bool held = !shards[pos]->lock()->ring().empty();
      if (held) clock->wake(pos);
      any = any || held;
    }
    return any;
  };
  uint32_t quiet = 0;
  rt::Interval looks(kIdleLook, rt::MissedTick::Delay);
  while (!shutting_down->load()) {
    co_await looks.tick();
    quiet = look() ? 0 : quiet + 1;
    if (quiet < DrainClock::kQuietLooks) continue;
    // Park, then look once more: a push that came before `parked_` was
    // raised is seen here, and one after it finds the flag and resumes us
    // (the shard locks order the two).
    auto resumed = clock->resumed_->prepare();
    clock->parked_.store(true, std::memory_order_seq_cst);
    if (!look() && !shutting_down->load()) co_await resumed.wait();
    clock->parked_.store(false, std::memory_order_seq_cst);
    quiet = 0;
    looks = rt::Interval(kIdleLook, rt::MissedTick::Delay);
  }
  clock->wake_all();
}

EventList SlicePool::take(size_t room) {
  std::lock_guard lk(mu_);
  if (lists_.empty() || lists_.back().capacity() < room) return {};
  EventList l = std::move(lists_.back());
  lists_.pop_back();
  return l;
}

void SlicePool::give(EventList list) {
  if (!list.empty() || list.capacity() < kDrainSlice) return;
  std::lock_guard lk(mu_);
  if (lists_.size() < kKept) lists_.push_back(std::move(list));
}

DrainClock::DrainClock(size_t shards) : resumed_(std::make_unique<rt::Notify>()) {
  wakes_.reserve(shards);
  for (size_t i = 0; i < shards; ++i) wakes_.push_back(std::make_unique<rt::Notify>());
}

DrainClock::~DrainClock() = default;

Task<void> DrainClock::idle(size_t pos) { co_await wakes_[pos]->notified(); }
void DrainClock::wake(size_t pos) { wakes_[pos]->notify_one(); }
void DrainClock::wake_all() {
  for (auto& w : wakes_) w->notify_one();
}
void DrainClock::resume() { resumed_->notify_waiters(); }

rt::TaskHandle<void> spawn_drain_clock(std::shared_ptr<DrainClock> clock, std::shared_ptr<ShardManager> shard_manager,
                                       std::shared_ptr<std::atomic<bool>> shutting_down) {
  return rt::spawn(rt::Runtime::current(),
                   run_drain_clock(std::move(clock), std::move(shard_manager), std::move(shutting_down)));
}

rt::TaskHandle<void> spawn_batch_worker(BatchWorkerArgs args, BatchReceiver rx) {
  return rt::spawn(rt::Runtime::current(), batch_worker_loop(std::move(args), std::move(rx)));
}

rt::TaskHandle<void> spawn_drain_worker_for_shard(uint16_t shard_id, std::shared_ptr<ShardManager> shard_manager,
                                                  BatchSender tx, std::shared_ptr<std::atomic<bool>> shutting_down,
                                                  std::shared_ptr<std::atomic<bool>> ingest_stopped,
                                                  std::shared_ptr<DrainClock> clock,
                                                  std::shared_ptr<SlicePool> slices) {
  return rt::spawn(rt::Runtime::current(), drain_loop(shard_id, std::move(shard_manager), std::move(tx),
                                                      std::move(shutting_down), std::move(ingest_stopped),
                                                      std::move(clock), std::move(slices)));
}

}  // namespace zav::bus
