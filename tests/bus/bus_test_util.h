// Helpers shared by the bus tests: a small runtime, blocking waits with a
// bound, a recording adapter with knobs for failures, and an in-memory
// adapter that stores and serves events like a real backend.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/adapter.h"
#include "bus/config.h"
#include "bus/event_bus.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::bus::testing {

inline std::shared_ptr<rt::Runtime> small_runtime(const char* name = "bus-test") {
  return rt::Runtime::create(rt::RuntimeOptions{name, 2});
}

// Runs `task` on `rt` and waits at most `limit`; a hang fails the test.
template <class T>
T run(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task,
      base::Duration limit = base::Duration::from_secs(30)) {
  auto r = rt::block_on(rt, rt::timeout(limit, std::move(task)));
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().message;
    std::abort();
  }
  if (!*r) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

inline RawEvent raw(std::string_view text) { return RawEvent::from_bytes(base::Bytes::copy_from(text)); }

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Records everything handed to it; each operation can be told to fail or
// never finish. Safe for concurrent use.
class RecordingAdapter final : public Adapter {
 public:
  struct Knobs {
    bool init_hangs = false;
    bool flush_hangs = false;
    bool shutdown_hangs = false;
    std::optional<AdapterError> init_error;
    std::optional<AdapterError> shutdown_error;
    // Batches fail with this error while `fail_batches` > 0 (decremented per
    // attempt); -1 fails forever.
    std::optional<AdapterError> batch_error;
    int fail_batches = 0;
    bool batch_hangs = false;
    // Each accepted batch takes this long, as a slow backend would.
    base::Duration batch_delay = base::Duration::zero();
  };

  struct Shared {
    std::mutex mu;
    Knobs knobs;
    std::vector<std::shared_ptr<const Batch>> batches;  // accepted
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::vector<std::string> calls;  // "init", "batch", "flush", "shutdown" in order
    std::atomic<size_t> events{0};
    std::atomic<bool> initialized{false};

    template <class F>
    void set(F f) {
      std::lock_guard lk(mu);
      f(knobs);
    }
    std::vector<std::shared_ptr<const Batch>> accepted() {
      std::lock_guard lk(mu);
      return batches;
    }
  };

  explicit RecordingAdapter(std::shared_ptr<Shared> s = std::make_shared<Shared>()) : s_(std::move(s)) {}
  const std::shared_ptr<Shared>& shared() const { return s_; }

  Task<AdapterResult> init() override {
    Knobs k = knobs("init");
    if (k.init_hangs) co_await rt::sleep(base::Duration::never());
    if (k.init_error) co_return base::fail(*k.init_error);
    s_->initialized = true;
    co_return AdapterResult{};
  }
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override {
    bool hang = false;
    std::optional<AdapterError> err;
    base::Duration delay;
    {
      std::lock_guard lk(s_->mu);
      s_->calls.push_back("batch");
      s_->attempts.push_back(std::chrono::steady_clock::now());
      hang = s_->knobs.batch_hangs;
      delay = s_->knobs.batch_delay;
      if (s_->knobs.batch_error && s_->knobs.fail_batches != 0) {
        err = s_->knobs.batch_error;
        if (s_->knobs.fail_batches > 0) --s_->knobs.fail_batches;
      }
    }
    if (hang) co_await rt::sleep(base::Duration::never());
    if (err) co_return base::fail(*err);
    if (!delay.is_zero()) co_await rt::sleep(delay);
    {
      std::lock_guard lk(s_->mu);
      s_->batches.push_back(batch);
    }
    s_->events += batch->events.size();
    co_return AdapterResult{};
  }
  Task<AdapterResult> flush() override {
    if (knobs("flush").flush_hangs) co_await rt::sleep(base::Duration::never());
    co_return AdapterResult{};
  }
  Task<AdapterResult> shutdown() override {
    Knobs k = knobs("shutdown");
    if (k.shutdown_hangs) co_await rt::sleep(base::Duration::never());
    if (k.shutdown_error) co_return base::fail(*k.shutdown_error);
    co_return AdapterResult{};
  }
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t, std::optional<std::string>,
                                                               size_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const override { return "recording"; }
  Task<bool> is_healthy() override { co_return s_->initialized.load(); }

  std::vector<std::shared_ptr<const Batch>> batches() const {
    std::lock_guard lk(s_->mu);
    return s_->batches;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(s_->mu);
    return s_->calls;
  }

 private:
  Knobs knobs(const char* call) {
    std::lock_guard lk(s_->mu);
    s_->calls.push_back(call);
    return s_->knobs;
  }
  std::shared_ptr<Shared> s_;
};

// Stores accepted events per shard under the ids "1", "2", ... (integer
// form) or "1-0", "2-0", ... (stream form), and serves polls the way a
// backend does: strictly after `from_id`, up to `limit`, has_more when more
// remain, next_id the last id returned. Shards can be made to fail.
// Safe for concurrent use.
class MemoryAdapter final : public Adapter {
 public:
  explicit MemoryAdapter(bool stream_ids = true) : stream_ids_(stream_ids) {}

  void put(uint16_t shard, std::string raw, uint64_t ts) {
    std::lock_guard lk(mu_);
    auto& s = shards_[shard];
    uint64_t n = s.size() + 1;
    std::string id = stream_ids_ ? std::to_string(n) + "-0" : std::to_string(n);
    s.push_back(StoredEvent{id, std::nullopt, base::Bytes(std::move(raw)), ts, shard});
  }
  void fail_shard(uint16_t shard, bool fail) {
    std::lock_guard lk(mu_);
    if (fail) failing_.insert(shard); else failing_.erase(shard);
  }
  std::vector<std::pair<uint16_t, size_t>> poll_log() const {
    std::lock_guard lk(mu_);
    return log_;
  }
  size_t size(uint16_t shard) const {
    std::lock_guard lk(mu_);
    auto it = shards_.find(shard);
    return it == shards_.end() ? 0 : it->second.size();
  }

  Task<AdapterResult> init() override { co_return AdapterResult{}; }
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override {
    for (const auto& e : batch->events) put(batch->shard_id, std::string(e.raw.as_string_view()), e.insertion_ts);
    co_return AdapterResult{};
  }
  Task<AdapterResult> flush() override { co_return AdapterResult{}; }
  Task<AdapterResult> shutdown() override { co_return AdapterResult{}; }
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard, std::optional<std::string> from,
                                                               size_t limit) override {
    std::lock_guard lk(mu_);
    log_.emplace_back(shard, limit);
    if (failing_.contains(shard)) co_return base::fail(AdapterError::transient("shard down"));
    ShardPollResult out;
    auto it = shards_.find(shard);
    if (it == shards_.end()) co_return out;
    size_t start = 0;
    if (from) {
      // Ids are 1-based positions.
      start = static_cast<size_t>(std::stoull(*from));
    }
    const auto& v = it->second;
    for (size_t i = start; i < v.size() && out.events.size() < limit; ++i) out.events.push_back(v[i]);
    out.has_more = start + out.events.size() < v.size();
    if (!out.events.empty()) out.next_id = out.events.back().id;
    co_return out;
  }
  std::string_view name() const override { return "memory"; }
  Task<bool> is_healthy() override { co_return true; }

 private:
  bool stream_ids_;
  mutable std::mutex mu_;
  std::map<uint16_t, std::vector<StoredEvent>> shards_;
  std::set<uint16_t> failing_;
  std::vector<std::pair<uint16_t, size_t>> log_;
};

// Waits (bounded) until the bus has dispatched `n` events.
inline bool delivered(const EventBus& bus, uint64_t n) {
  return eventually([&] { return bus.stats().events_dispatched >= n; });
}

// A bus config with small rings, fit for tests.
inline EventBusConfig small_config(uint16_t shards = 2) {
  EventBusConfig c;
  c.num_shards = shards;
  c.ring_buffer_capacity = 1024;
  c.scaling.reset();
  return c;
}

}  // namespace zav::bus::testing
