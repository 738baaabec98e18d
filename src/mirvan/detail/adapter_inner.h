// The record behind an AdapterHandle, shared by the handles and the fold
// task.
//
// Invariants: `applied_through`, `last_processed` and `skipped` are written
// only by the fold task, under the state's exclusive lock; waits read
// `applied_through` without the lock. Both watermarks start at start - 1
// (wrapping, so a start of 0 gives kNone). The fold task sets `running` to
// false before its last notification of `waiters`, so a wait that registered
// before checking `running` cannot sleep through the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mirvan/adapter.h"
#include "pelox/file.h"
#include "rt/broadcast.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"

namespace zav::mirvan::detail {

inline constexpr uint64_t kNone = ~uint64_t{0};
inline constexpr size_t kChangeCapacity = 64;

[[nodiscard]] inline std::optional<uint64_t> some_unless_none(uint64_t v) {
  return v == kNone ? std::nullopt : std::optional<uint64_t>(v);
}

extern std::atomic<uint64_t> g_live_fold_tasks;

struct AdapterInner {
  AdapterInner(pelox::PeloxFile file, uint64_t start, uint64_t origin_hash,
               std::shared_ptr<std::atomic<uint64_t>> counter, rt::BroadcastSender<uint64_t> changes,
               std::shared_ptr<rt::Semaphore> token_waiters, std::weak_ptr<rt::Runtime> runtime)
      : file(std::move(file)),
        start(start),
        origin_hash(origin_hash),
        counter(std::move(counter)),
        changes(std::move(changes)),
        token_waiters(std::move(token_waiters)),
        runtime(std::move(runtime)),
        last_processed(start - 1),
        applied_through(start - 1) {}

  const pelox::PeloxFile file;
  const uint64_t start;
  const uint64_t origin_hash;
  const std::shared_ptr<std::atomic<uint64_t>> counter;
  // Dropped by the fold task as it ends, which closes the channel: the task
  // holds the only other sender.
  std::mutex changes_mu;
  std::optional<rt::BroadcastSender<uint64_t>> changes;  // under changes_mu
  const std::shared_ptr<rt::Semaphore> token_waiters;  // null: unbounded
  const std::weak_ptr<rt::Runtime> runtime;

  std::atomic<uint64_t> last_processed;
  std::atomic<uint64_t> applied_through;
  std::atomic<uint64_t> skipped{0};
  std::atomic<bool> running{true};
  std::atomic<bool> closed{false};
  rt::Notify waiters;   // wake-all, once per processed event and at the end
  rt::Notify shutdown;  // wake-one, raised once by close
};

// The fold task, from spawn to end.
[[nodiscard]] rt::Task<void> run_fold_task(std::shared_ptr<AdapterInner> inner, std::unique_ptr<StateFold> fold,
                                           FoldErrorPolicy policy);

}  // namespace zav::mirvan::detail
