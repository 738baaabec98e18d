#include "rt/task.h"

#include <cxxabi.h>

#include "rt/detail/asio.h"
#include "rt/detail/core.h"

namespace zav::rt::detail {

JoinError cancelled_error() { return {JoinErrorKind::cancelled, "task was cancelled"}; }

JoinError panic_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return {JoinErrorKind::panic, x.what()};
  } catch (...) {
    rethrow_if_forced_unwind();
    return {JoinErrorKind::panic, "unknown exception"};
  }
}

BlockOnError to_block_on_error(JoinError e) {
  return {e.kind == JoinErrorKind::cancelled ? BlockOnErrorKind::cancelled : BlockOnErrorKind::panic,
          std::move(e.message)};
}

BlockOnError in_runtime_error() {
  return {BlockOnErrorKind::in_runtime, "cannot block on a runtime thread"};
}

void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

TaskCtl::~TaskCtl() {
  std::lock_guard lk(signal_mu_);
  if (signal_armed_ && signal_core_.expired()) (void)signal_.release();  // deliberately leaked
}

bool TaskCtl::abort_requested() const {
  std::lock_guard lk(mu);
  return aborted_;
}

bool TaskCtl::try_start() {
  std::lock_guard lk(mu);
  if (aborted_) return false;
  started_ = true;
  return true;
}

void TaskCtl::abort() {
  std::unique_lock lk(mu);
  if (is_finished() || aborted_) return;
  aborted_ = true;
  if (blocking_) {
    bool unstarted = !started_;
    lk.unlock();
    if (unstarted) complete_cancelled();
    return;
  }
  Executor strand = strand_;
  lk.unlock();
  // The signal belongs to the task's strand: emit it there, where the task's
  // own waits install and clear their cancellation handlers.
  if (strand) asio::post(strand, [self = shared_from_this()] { self->emit_abort(); });
}

void TaskCtl::release_signal() {
  // The handler co_spawn installed on the signal holds the task's strand; a
  // strand must not outlive its runtime, and the task state may.
  std::lock_guard lk(signal_mu_);
  signal_->slot().clear();
  signal_armed_ = false;
}

void TaskCtl::emit_abort() {
  std::lock_guard lk(signal_mu_);
  if (root_started_ && !is_finished()) signal_->emit(asio::cancellation_type::terminal);
}

void TaskCtl::finish_locked(Wakes& out, std::shared_ptr<Core>& core) {
  finished_.store(true, std::memory_order_release);
  wake_all(joiners, out);
  done_cv_.notify_all();
  core = std::move(core_);
  strand_ = Executor();
}

void TaskCtl::after_finish(Wakes& wakes, std::shared_ptr<Core> core) {
  wakes.post();
  if (core) core->unregister_task(*this);
}

std::shared_ptr<Core> core_of(const Executor& ex) {
  Core* c = Core::of(ex);
  if (!c) base::fatal("rt: executor does not belong to a runtime");
  return c->weak_from_this().lock();
}

namespace {

// The task's thread of execution keeps using the cancellation signal (held
// by the task state) until co_spawn hands over its completion; holding the
// state here keeps the signal alive that long.
struct RootDone {
  std::shared_ptr<TaskCtl> st;
  void operator()(const std::exception_ptr&) const noexcept { st->release_signal(); }
};

}  // namespace

void launch(const Executor& ex, std::shared_ptr<TaskCtl> st, Task<void> root) {
  auto core = core_of(ex);
  if (!core || !core->running()) return;  // `root` is destroyed unstarted
  // Taken before the task registers, so the reactor threads cannot run out
  // of work and leave between the registration (which a shutdown aborts)
  // and the spawn below: a root queued after they left would never run,
  // and its frame would keep the task state, the core and itself alive.
  auto work = asio::make_work_guard(core->ctx);
  Executor strand = asio::make_strand(core->ctx);
  {
    std::lock_guard lk(st->mu);
    st->strand_ = strand;
    st->core_ = core;
  }
  if (!core->register_task(*st)) {
    std::lock_guard lk(st->mu);
    st->core_.reset();
    st->strand_ = Executor();
    return;
  }
  std::lock_guard lk(st->signal_mu_);
  st->signal_armed_ = true;
  st->signal_core_ = core;
  asio::co_spawn(strand, std::move(root),
                 asio::bind_cancellation_slot(st->signal_->slot(), RootDone{st}));
}

void launch_blocking(const std::shared_ptr<Core>& core, std::shared_ptr<TaskCtl> st,
                     std::move_only_function<void()> job) {
  {
    std::lock_guard lk(st->mu);
    st->blocking_ = true;
  }
  if (!core) return;  // `job` is destroyed unrun
  core->pool.submit(job);
}

}  // namespace zav::rt::detail
