#include "zura/transport/scheduler.h"

#include <limits>
#include <thread>

#include "absl/container/flat_hash_set.h"

#include "base/error.h"
#include "rt/notify.h"

namespace zav::zura {

FairScheduler::FairScheduler(uint64_t quantum, size_t per_stream_capacity)
    : active_streams_(std::make_shared<const Rotation>()),
      quantum_(quantum),
      per_stream_capacity_(per_stream_capacity),
      wakeup_(std::make_unique<rt::Notify>()) {
  if (per_stream_capacity == 0) base::fatal("capacity must be non-zero");
  dequeue_rotation_ = active_streams_.load();
}

FairScheduler::~FairScheduler() = default;

bool FairScheduler::enqueue(QueuedPacket packet) {
  const uint64_t id = packet.stream_id;
  // Pushed under the shard's read lock, which is what keeps the sweep from
  // removing the queue meanwhile.
  // Counted before the push, so a packet is never waiting uncounted.
  auto push = [&](const std::shared_ptr<StreamQueue>& q) {
    accepted_->fetch_add(1, std::memory_order_release);
    if (q->queue.try_push(std::move(packet))) {
      accepted_->fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  };
  auto pushed = queues_.read(id, push);
  if (!pushed) {
    bool created = false;
    pushed = queues_.upsert(
        id,
        [&] {
          created = true;
          return std::make_shared<StreamQueue>(per_stream_capacity_, 1);
        },
        push);
    if (created) note_stream_set_changed();
  }
  if (!*pushed) return false;
  wakeup_->notify_one();
  return true;
}

void FairScheduler::register_stream(uint64_t stream_id, uint8_t fairness_weight) {
  const uint64_t weight = fairness_weight == 0 ? 1 : fairness_weight;
  bool created = false;
  queues_.upsert(
      stream_id,
      [&] {
        created = true;
        return std::make_shared<StreamQueue>(per_stream_capacity_, weight);
      },
      [&](const std::shared_ptr<StreamQueue>& q) {
        q->weight.store(weight, std::memory_order_relaxed);
        return 0;
      });
  if (created) note_stream_set_changed();
}

void FairScheduler::note_stream_set_changed() {
  active_version_->fetch_add(1, std::memory_order_acq_rel);
  rebuild_active_streams();
}

void FairScheduler::rebuild_active_streams() {
  for (;;) {
    const uint64_t v = active_version_->load(std::memory_order_acquire);
    auto list = std::make_shared<Rotation>();
    list->version = v;
    queues_.for_each([&](uint64_t id, const std::shared_ptr<StreamQueue>& q) {
      list->entries.push_back({id, q});
    });
    // Readers keep the previous list alive for as long as they hold it.
    active_streams_.store(std::move(list));
    if (active_version_->load(std::memory_order_acquire) == v) return;
  }
}

void FairScheduler::sweep_idle_queues() {
  // References that are the scheduler's own: the map's, and the current
  // rotation's. A rotation someone still scans counts as a user: that queue
  // waits for the next sweep.
  auto rotation = active_streams_.load();
  absl::flat_hash_set<const StreamQueue*> listed;
  for (const RotationEntry& e : rotation->entries) listed.insert(e.queue.get());
  bool removed = false;
  queues_.retain([&](uint64_t, std::shared_ptr<StreamQueue>& q) {
    const long own = 1 + (listed.contains(q.get()) ? 1 : 0);
    const bool idle = q.use_count() == own && q->queue.approx_size() == 0;
    removed |= idle;
    return !idle;
  });
  if (removed) note_stream_set_changed();
}

bool FairScheduler::has_budget(const StreamQueue& q) const noexcept {
  const uint64_t w = std::max<uint64_t>(q.weight.load(std::memory_order_relaxed), 1);
  const uint64_t served = q.served.load(std::memory_order_relaxed);
  uint64_t budget;
  if (__builtin_mul_overflow(quantum_, w, &budget))
    return served != std::numeric_limits<uint64_t>::max();
  return served < budget;
}

// One dequeue call at a time. A spin, not a sleep: the holder only scans
// queues and never waits on anything.
class FairScheduler::DequeueTurn {
 public:
  explicit DequeueTurn(std::atomic<bool>& busy) : busy_(busy) {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  ~DequeueTurn() { busy_.store(false, std::memory_order_release); }
  DequeueTurn(const DequeueTurn&) = delete;
  DequeueTurn& operator=(const DequeueTurn&) = delete;

 private:
  std::atomic<bool>& busy_;
};

const FairScheduler::Rotation& FairScheduler::dequeue_rotation() {
  // A rebuild bumps the version before it publishes, so a list older than
  // the version is simply loaded again on the next call.
  if (dequeue_rotation_->version != active_version_->load(std::memory_order_acquire)) {
    dequeue_rotation_ = active_streams_.load();
    const size_t len = dequeue_rotation_->entries.size();
    cursor_index_ = len ? static_cast<size_t>(cursor_.load(std::memory_order_relaxed) % len) : 0;
  }
  return *dequeue_rotation_;
}

bool FairScheduler::scan(const Rotation& l, bool budgeted, std::optional<QueuedPacket>& out) {
  // A queue swept since the list was published is empty and unreachable
  // for enqueuers, so scanning it finds nothing.
  const size_t len = l.entries.size();
  size_t k = cursor_index_;
  for (size_t i = 0; i < len; ++i, k = k + 1 == len ? 0 : k + 1) {
    StreamQueue& q = *l.entries[k].queue;
    if (budgeted && !has_budget(q)) continue;
    if (!q.queue.try_pop_serialized(out)) continue;
    q.served.store(q.served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    taken_->store(taken_->load(std::memory_order_relaxed) + 1, std::memory_order_release);
    cursor_.store(cursor_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    cursor_index_ = cursor_index_ + 1 == len ? 0 : cursor_index_ + 1;
    return true;
  }
  return false;
}

std::optional<QueuedPacket> FairScheduler::dequeue() {
  // The one result object, filled in place by the pop and returned as is.
  std::optional<QueuedPacket> out;
  DequeueTurn turn(*dequeue_busy_);
  const uint64_t n = dequeue_calls_.load(std::memory_order_relaxed);
  dequeue_calls_.store(n + 1, std::memory_order_relaxed);
  if (n % kSweepEvery == kSweepEvery - 1 && !queues_.empty()) sweep_idle_queues();

  const Rotation* rotation = &dequeue_rotation();
  if (rotation->entries.empty() || scan(*rotation, true, out)) return out;

  // Cycle end: every budget starts again.
  rotation = &dequeue_rotation();
  bool any_waiting = false;
  for (const RotationEntry& e : rotation->entries) {
    e.queue->served.store(0, std::memory_order_relaxed);
    any_waiting |= e.queue->queue.approx_size() != 0;
  }
  if (any_waiting) (void)scan(*rotation, false, out);
  return out;
}

boost::asio::awaitable<void, boost::asio::any_io_executor> FairScheduler::wait() {
  co_await wakeup_->notified();
}

void FairScheduler::wake() { wakeup_->notify_one(); }

std::vector<uint64_t> FairScheduler::active_streams() const {
  std::vector<uint64_t> ids;
  for (const RotationEntry& e : active_streams_.load()->entries) ids.push_back(e.stream_id);
  return ids;
}

std::shared_ptr<StreamQueue> FairScheduler::queue(uint64_t stream_id) const {
  return queues_.get(stream_id).value_or(nullptr);
}

}  // namespace zav::zura
