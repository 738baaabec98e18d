// The fold task: tails the channel and hands every event, in log order, to
// the model's fold under the state's exclusive lock.
#include <mutex>
#include <utility>

#include "mirvan/detail/adapter_inner.h"
#include "rt/select.h"

namespace zav::mirvan::detail {

namespace {

enum class Step : uint8_t { Go, Stop };

// The model's fold plus the write watermark: after an apply that succeeded
// or failed to decode, an event of the adapter's own origin raises the
// counter past its header seq, so a reopened adapter numbers on after the
// last event it finds (counting events that failed their checksum too).
class WatermarkingFold {
 public:
  WatermarkingFold(std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t origin_hash,
                   std::unique_ptr<StateFold> fold)
      : counter_(std::move(counter)), origin_hash_(origin_hash), fold_(std::move(fold)) {}

  [[nodiscard]] std::shared_mutex& mutex() { return fold_->mutex(); }

  // Under mutex() held exclusively.
  [[nodiscard]] base::Result<void, pelox::PeloxError> apply(const pelox::PeloxEvent& event) {
    auto r = fold_->apply_locked(event);
    if (r || r.error().kind == pelox::PeloxErrorKind::Decode) raise(event);
    return r;
  }

 private:
  void raise(const pelox::PeloxEvent& event) {
    const auto payload = event.payload.span();
    if (payload.size() < kEventMetaSize) return;
    const EventMeta meta = EventMeta::decode(payload.first<kEventMetaSize>());
    if (meta.origin_hash != origin_hash_ || meta.seq == kNone) return;
    const uint64_t want = meta.seq + 1;
    uint64_t cur = counter_->load(std::memory_order_acquire);
    while (cur < want && !counter_->compare_exchange_weak(cur, want, std::memory_order_acq_rel)) {
    }
  }

  std::shared_ptr<std::atomic<uint64_t>> counter_;
  uint64_t origin_hash_;
  std::unique_ptr<StateFold> fold_;
};

// One event. An event that does not follow on from applied_through is a
// repeat (dropped: it was handled already) or a gap (the log lost what lies
// between, so the state can never be whole again: the task stops). An event
// that fails to decode is skipped: it can never be applied, so it counts as
// handled and moves applied_through like any other; the state is untouched.
Step handle_event(AdapterInner& in, WatermarkingFold& fold, const rt::BroadcastSender<uint64_t>& changes,
                  const pelox::PeloxEvent& event, FoldErrorPolicy policy) {
  const uint64_t seq = event.seq();
  if (seq == kNone) return Step::Stop;
  const uint64_t expected = in.applied_through.load(std::memory_order_relaxed) + 1;
  if (seq < expected) return Step::Go;
  if (seq > expected) return Step::Stop;
  bool stop = false;
  {
    std::unique_lock lk(fold.mutex());
    auto r = fold.apply(event);
    if (!r) {
      if (r.error().kind == pelox::PeloxErrorKind::Decode || policy == FoldErrorPolicy::Continue) {
        in.skipped.fetch_add(1, std::memory_order_relaxed);
      } else {
        stop = true;
      }
    }
    if (!stop) {
      // Announced before it counts as applied, so that whoever has waited
      // for the seq also finds its announcement. Nobody listening is fine.
      (void)changes.send(seq);
      in.applied_through.store(seq, std::memory_order_release);
      in.last_processed.store(seq, std::memory_order_release);
    }
  }
  in.waiters.notify_waiters();
  if (stop) return Step::Stop;
  return Step::Go;
}

// After a lag: fold what the log still holds past the last processed event,
// then follow it live again.
Step catch_up(AdapterInner& in, WatermarkingFold& fold, const rt::BroadcastSender<uint64_t>& changes,
              FoldErrorPolicy policy, pelox::TailReceiver& tail) {
  for (;;) {
    if (in.closed.load(std::memory_order_acquire)) return Step::Stop;
    const uint64_t from = in.last_processed.load(std::memory_order_relaxed) + 1;
    const uint64_t end = in.file.next_seq();
    if (from >= end) {
      tail = in.file.tail(from);
      return Step::Go;
    }
    const auto events = in.file.read_range(from, end);
    if (events.empty()) return Step::Stop;  // the range is gone from the log
    for (const pelox::PeloxEvent& e : events) {
      if (handle_event(in, fold, changes, e, policy) == Step::Stop) return Step::Stop;
    }
  }
}

// Marks the end however the task ends, cancellation included, and closes
// the change channel (with the task's own sender, which goes first) so that
// watches end with the fold.
struct EndGuard {
  explicit EndGuard(const std::shared_ptr<AdapterInner>& in) : inner(in) {
    g_live_fold_tasks.fetch_add(1, std::memory_order_acq_rel);
  }
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() {
    {
      std::lock_guard lk(inner->changes_mu);
      inner->changes.reset();
    }
    inner->running.store(false, std::memory_order_release);
    inner->waiters.notify_waiters();
    g_live_fold_tasks.fetch_sub(1, std::memory_order_acq_rel);
  }

  std::shared_ptr<AdapterInner> inner;
};

}  // namespace

rt::Task<void> run_fold_task(std::shared_ptr<AdapterInner> inner, std::unique_ptr<StateFold> model_fold,
                             FoldErrorPolicy policy) {
  EndGuard guard(inner);
  AdapterInner& in = *inner;
  std::optional<rt::BroadcastSender<uint64_t>> own_changes;
  {
    std::lock_guard lk(in.changes_mu);
    own_changes = in.changes;
  }
  const rt::BroadcastSender<uint64_t>& changes = *own_changes;
  WatermarkingFold fold(in.counter, in.origin_hash, std::move(model_fold));
  pelox::TailReceiver tail = in.file.tail(in.start);
  for (;;) {
    // A pending close wins over queued events.
    if (in.closed.load(std::memory_order_acquire)) co_return;
    std::optional<pelox::TailItem> item;
    auto ready = tail.try_recv();
    if (ready) {
      item = std::move(*ready);
    } else if (ready.error().kind == rt::RecvErrorKind::empty) {
      auto r = co_await rt::race(in.shutdown.notified(), tail.recv());
      if (r.index() == 0) co_return;
      item = std::move(std::get<1>(r));
    }
    Step step;
    if (!item) {
      // Ended without a word: closed (a full buffer left no room for the
      // notice), or cut off.
      step = in.file.is_closed() ? Step::Stop : catch_up(in, fold, changes, policy, tail);
    } else if (*item) {
      step = handle_event(in, fold, changes, **item, policy);
    } else if (item->error().kind == pelox::PeloxErrorKind::Lagged) {
      step = catch_up(in, fold, changes, policy, tail);
    } else {
      step = Step::Stop;
    }
    if (step == Step::Stop) co_return;
  }
}

}  // namespace zav::mirvan::detail
