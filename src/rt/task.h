// Spawning tasks and waiting for them.
//
// `spawn` starts a task on a runtime and returns the `TaskHandle` that owns
// it: destroying the handle aborts the task unless it was detached. An abort
// is terminal: the task's current wait (and any later one) throws
// `operation_aborted` at its next suspension, the task unwinds, its frame is
// destroyed and its join yields `JoinError` kind `cancelled`. An exception
// escaping a task is caught at its root and yields kind `panic` with the
// exception's message. Each task runs on a strand of its own, so a task's
// code never runs on two threads at once.
//
// TaskHandle: not thread-safe as an object (one owner), but `abort`,
// `is_finished` and the state behind it are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "rt/asio.h"
#include "rt/detail/wait.h"
#include "rt/runtime.h"

namespace zav::rt {

enum class JoinErrorKind { cancelled, panic };
// Kind `cancelled`: aborted, refused by a runtime that is shutting down, or
// dropped before it ran. Kind `panic`: message is the escaped exception's.
using JoinError = base::KindError<JoinErrorKind>;

enum class BlockOnErrorKind { in_runtime, cancelled, panic };
// Kind `in_runtime`: refused because the caller is a reactor thread, where
// blocking could deadlock the runtime. The other kinds are the task's.
using BlockOnError = base::KindError<BlockOnErrorKind>;

namespace detail {

JoinError cancelled_error();
JoinError panic_error(const std::exception_ptr& e);
BlockOnError to_block_on_error(JoinError e);
BlockOnError in_runtime_error();

// The part of a task's shared state that does not depend on its result type.
class TaskCtl : public WaitOwner, public std::enable_shared_from_this<TaskCtl> {
 public:
  ~TaskCtl() override;

  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  // Requests terminal cancellation; a no-op once finished.
  void abort();
  bool abort_requested() const;
  // For blocking jobs: marks the job started unless it was aborted.
  bool try_start();

  void wait_finished(std::unique_lock<std::mutex>& lk) {
    done_cv_.wait(lk, [this] { return is_finished(); });
  }

  WaitList joiners;  // under mu

 protected:
  // Under mu: marks the task finished, wakes its joiners into `out` and
  // hands over the core reference, which `after_finish` releases.
  void finish_locked(Wakes& out, std::shared_ptr<Core>& core);
  // Outside the lock, after `finish_locked`.
  void after_finish(Wakes& wakes, std::shared_ptr<Core> core);
  virtual void complete_cancelled() = 0;

 private:
  friend class Core;
  friend void launch(const Executor& ex, std::shared_ptr<TaskCtl> st, Task<void> root);
  friend void launch_blocking(const std::shared_ptr<Core>& core, std::shared_ptr<TaskCtl> st,
                              std::move_only_function<void()> job);
  void emit_abort();

 public:
  // Once the root coroutine has completed: drops what the cancellation
  // signal holds of the runtime.
  void release_signal();
  // On the task's strand, first thing in the root coroutine.
  void mark_started() { root_started_ = true; }

 private:

  std::atomic<bool> finished_{false};
  bool aborted_ = false;  // under mu
  bool started_ = false;  // under mu; blocking jobs only
  bool blocking_ = false;
  std::condition_variable done_cv_;

  // Set at launch and released when the task finishes: the core stays alive
  // while the task may still be aborted.
  std::shared_ptr<Core> core_;  // under mu
  Executor strand_;             // under mu; async tasks only
  // Orders the abort signal against the co_spawn that connects it.
  std::mutex signal_mu_;
  // Heap-held so that it can be abandoned: the handler co_spawn installs on
  // it holds the task's strand, which must not be destroyed once its runtime
  // is gone (a task whose completion never ran when the runtime stopped).
  std::unique_ptr<asio::cancellation_signal> signal_ = std::make_unique<asio::cancellation_signal>();
  bool signal_armed_ = false;          // under signal_mu_: co_spawn holds a handler on it
  // On the task's strand. An abort is signalled only once the root runs: a
  // thread of execution cancelled before its first step fails its own
  // start-up and drops its completion (which releases the signal) unrun.
  // The root checks for an abort as it starts instead.
  bool root_started_ = false;
  std::weak_ptr<Core> signal_core_;    // under signal_mu_: the runtime the handler belongs to

  // Links in the core's registry of live tasks, under the core's lock.
  TaskCtl* reg_prev_ = nullptr;
  TaskCtl* reg_next_ = nullptr;
  bool registered_ = false;
};

template <class T>
class TaskState final : public TaskCtl {
 public:
  using Outcome = base::Result<T, JoinError>;

  // Records the outcome unless one was recorded already.
  void complete(Outcome o) {
    Wakes wakes;
    std::shared_ptr<Core> core;
    {
      std::lock_guard lk(mu);
      if (is_finished()) return;
      outcome_.emplace(std::move(o));
      finish_locked(wakes, core);
    }
    after_finish(wakes, std::move(core));
  }
  // Under mu, after finishing: the outcome, once.
  Outcome take_locked() {
    if (!outcome_) return base::fail(JoinError{JoinErrorKind::panic, "task outcome already taken"});
    Outcome o = std::move(*outcome_);
    outcome_.reset();
    return o;
  }

 private:
  void complete_cancelled() override { complete(base::fail(cancelled_error())); }

  std::optional<Outcome> outcome_;
};

// Completes its task as cancelled when destroyed before the task finished:
// covers a task refused at launch or a frame destroyed without resuming.
template <class T>
class Finisher {
 public:
  explicit Finisher(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  Finisher(Finisher&&) noexcept = default;
  Finisher& operator=(Finisher&&) = delete;
  ~Finisher() {
    if (st_) st_->complete(base::fail(cancelled_error()));
  }
  TaskState<T>& state() { return *st_; }

 private:
  std::shared_ptr<TaskState<T>> st_;
};

// Registers `st` with the runtime owning `ex` and starts `root` on a new
// strand; a runtime that has stopped accepting destroys `root` unstarted.
void launch(const Executor& ex, std::shared_ptr<TaskCtl> st, Task<void> root);
// Queues `job` on the blocking pool of `core` (null: none), or destroys it
// unrun when refused.
void launch_blocking(const std::shared_ptr<Core>& core, std::shared_ptr<TaskCtl> st,
                     std::move_only_function<void()> job);
std::shared_ptr<Core> core_of(const Executor& ex);
// Rethrows forced unwinding (thread cancellation), which must not be caught.
void rethrow_if_forced_unwind();

template <class T>
Task<void> run_root(Finisher<T> fin, Task<T> body) {
  auto& st = fin.state();
  st.mark_started();
  if (st.abort_requested()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st.complete({});
    } else {
      T value = co_await std::move(body);
      st.complete(std::move(value));
    }
  } catch (...) {
    rethrow_if_forced_unwind();
    if (st.abort_requested()) {
      st.complete(base::fail(cancelled_error()));
    } else {
      st.complete(base::fail(panic_error(std::current_exception())));
    }
  }
}

template <class T>
Task<base::Result<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> st) {
  Waiter w;
  {
    std::lock_guard lk(st->mu);
    if (st->is_finished()) co_return st->take_locked();
    st->enqueue(st->joiners, w);
  }
  co_await park(*st, w);
  w.consume();
  throw_if_cancelled(co_await this_task::cancellation_state);
  std::lock_guard lk(st->mu);
  co_return st->take_locked();
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  using Outcome = base::Result<T, JoinError>;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&& o) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // False for a default-constructed, moved-from or detached handle.
  bool valid() const { return st_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Yields the task's outcome, once: a later join yields kind `panic`
  // ("task outcome already taken"). Cancelling the join stops the waiting,
  // not the task, and leaves the outcome for a later join.
  Task<Outcome> join() {
    if (!st_) return invalid();
    return detail::join_task<T>(st_);
  }

  // Blocks the calling thread until the task finishes; refused on reactor
  // threads. Same outcome rules as `join`.
  base::Result<T, BlockOnError> wait() {
    if (Runtime::in_runtime()) return base::fail(detail::in_runtime_error());
    if (!st_) return base::fail(detail::to_block_on_error(detail::cancelled_error()));
    std::unique_lock lk(st_->mu);
    st_->wait_finished(lk);
    Outcome o = st_->take_locked();
    lk.unlock();
    if (!o) return base::fail(detail::to_block_on_error(std::move(o.error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*o);
    }
  }

  // Terminal cancellation, taking effect at the task's next suspension. For
  // a blocking job: it will not run if it has not started.
  void abort() {
    if (st_) st_->abort();
  }
  // Lets the task run on without a handle.
  void detach() { st_.reset(); }
  bool is_finished() const { return !st_ || st_->is_finished(); }

 private:
  static Task<Outcome> invalid() { co_return base::fail(detail::cancelled_error()); }

  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
TaskHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::launch(ex, st, detail::run_root<T>(detail::Finisher<T>(st), std::move(task)));
  return TaskHandle<T>(std::move(st));
}

template <class T>
TaskHandle<T> spawn(const std::shared_ptr<Runtime>& rt, Task<T> task) {
  return spawn(rt->executor(), std::move(task));
}

namespace detail {

template <class R, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<TaskState<R>> st, F fn) : st_(std::move(st)), fn_(std::move(fn)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  // A job dropped unrun (refused, aborted, or the pool shut down) yields
  // kind `cancelled`.
  ~BlockingJob() {
    if (st_) st_->complete(base::fail(cancelled_error()));
  }

  void operator()() {
    auto st = std::move(st_);
    if (!st->try_start()) {
      st->complete(base::fail(cancelled_error()));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        st->complete({});
      } else {
        st->complete(fn_());
      }
    } catch (...) {
      rethrow_if_forced_unwind();
      st->complete(base::fail(panic_error(std::current_exception())));
    }
  }

 private:
  std::shared_ptr<TaskState<R>> st_;
  F fn_;
};

template <class F, class R = std::invoke_result_t<F&>>
TaskHandle<R> spawn_blocking_on(const std::shared_ptr<Core>& core, F fn) {
  auto st = std::make_shared<TaskState<R>>();
  launch_blocking(core, st, BlockingJob<R, F>(st, std::move(fn)));
  return TaskHandle<R>(std::move(st));
}

}  // namespace detail

// Runs `fn` on the blocking pool of `rt`. An exception from `fn` yields kind
// `panic`. Aborting does not interrupt a running job; one that has not
// started is dropped and yields kind `cancelled`.
template <class F>
auto spawn_blocking(const std::shared_ptr<Runtime>& rt, F fn) {
  return detail::spawn_blocking_on(rt->core(), std::move(fn));
}

// The blocking pool of the runtime that owns `ex`.
template <class F>
auto spawn_blocking(const Executor& ex, F fn) {
  return detail::spawn_blocking_on(detail::core_of(ex), std::move(fn));
}

// The blocking pool of the calling thread's runtime (`Runtime::current()`);
// outside any runtime the handle yields kind `cancelled` at once.
template <class F>
auto spawn_blocking(F fn) {
  auto rt = Runtime::current();
  return detail::spawn_blocking_on(rt ? rt->core() : nullptr, std::move(fn));
}

// Runs `task` on `rt` and blocks the calling thread until it finishes.
// Refused with kind `in_runtime` on a reactor thread of any runtime (blocking
// there could deadlock); allowed on blocking-pool threads, whose work may
// block. A runtime that shuts down meanwhile yields kind `cancelled`.
template <class T>
base::Result<T, BlockOnError> block_on(const std::shared_ptr<Runtime>& rt, Task<T> task) {
  if (Runtime::in_runtime()) return base::fail(detail::in_runtime_error());
  return spawn(rt, std::move(task)).wait();
}

}  // namespace zav::rt
