#include "mirvan/adapter.h"

#include <algorithm>

#include "mirvan/detail/adapter_inner.h"
#include "rt/task.h"

namespace zav::mirvan {

namespace detail {

std::atomic<uint64_t> g_live_fold_tasks{0};

namespace {

// The users' share of an adapter: the last one to go closes it.
struct AdapterUsers {
  explicit AdapterUsers(std::shared_ptr<AdapterInner> in) : inner(std::move(in)) {}
  AdapterUsers(const AdapterUsers&) = delete;
  AdapterUsers& operator=(const AdapterUsers&) = delete;
  ~AdapterUsers() {
    if (!inner->closed.exchange(true, std::memory_order_acq_rel)) inner->shutdown.notify_one();
  }
  std::shared_ptr<AdapterInner> inner;
};

}  // namespace

rt::Task<base::Result<std::shared_ptr<AdapterInner>, MirvanAdapterError>> open_inner(OpenArgs args,
                                                                                     std::unique_ptr<StateFold> fold) {
  auto runtime = rt::Runtime::current();
  if (!runtime) {
    co_return base::fail(MirvanAdapterError::from_pelox(
        pelox::PeloxError::channel("a state adapter must be opened on a runtime")));
  }
  auto file = co_await args.pelox->open_file(args.name, args.file_config);
  if (!file) co_return base::fail(MirvanAdapterError::from_pelox(std::move(file.error())));
  uint64_t start = 0;
  switch (args.config.start.kind) {
    case StartPosition::Kind::Beginning: start = 0; break;
    case StartPosition::Kind::LogEnd: start = file->next_seq(); break;
    case StartPosition::Kind::FromSeq: start = args.config.start.seq; break;
  }
  if (args.clamp_start_to_log_end) start = std::min(start, file->next_seq());
  auto changes = rt::broadcast<uint64_t>(kChangeCapacity);
  std::shared_ptr<rt::Semaphore> token_waiters;
  if (args.config.max_token_waiters > 0) {
    token_waiters = std::make_shared<rt::Semaphore>(std::min(args.config.max_token_waiters, kMaxTokenWaitersLimit));
  }
  auto inner = std::make_shared<AdapterInner>(std::move(*file), start, args.origin_hash, std::move(args.counter),
                                              std::move(changes.first), std::move(token_waiters), runtime);
  // Its first receiver goes with `changes`: subscribers come through changes().
  rt::spawn(runtime, run_fold_task(inner, std::move(fold), args.config.fold_error_policy)).detach();
  co_return inner;
}

}  // namespace detail

uint64_t live_fold_tasks() { return detail::g_live_fold_tasks.load(std::memory_order_acquire); }

AdapterHandle::AdapterHandle(std::shared_ptr<detail::AdapterInner> inner) {
  auto users = std::make_shared<detail::AdapterUsers>(std::move(inner));
  detail::AdapterInner* raw = users->inner.get();
  inner_ = std::shared_ptr<detail::AdapterInner>(std::move(users), raw);
}

void AdapterHandle::close() const {
  if (!inner_->closed.exchange(true, std::memory_order_acq_rel)) inner_->shutdown.notify_one();
}

bool AdapterHandle::is_closed() const { return inner_->closed.load(std::memory_order_acquire); }
bool AdapterHandle::is_running() const { return inner_->running.load(std::memory_order_acquire); }

ChangeStream AdapterHandle::changes() const {
  {
    std::lock_guard lk(inner_->changes_mu);
    if (inner_->changes) return ChangeStream(inner_->changes->subscribe());
  }
  // The fold task has ended: a channel that is closed already.
  auto ended = rt::broadcast<uint64_t>(1);
  return ChangeStream(std::move(ended.second));
}

std::optional<uint64_t> AdapterHandle::applied_through() const {
  return detail::some_unless_none(inner_->applied_through.load(std::memory_order_acquire));
}
std::optional<uint64_t> AdapterHandle::last_processed() const {
  return detail::some_unless_none(inner_->last_processed.load(std::memory_order_acquire));
}
uint64_t AdapterHandle::skipped_events() const { return inner_->skipped.load(std::memory_order_acquire); }
uint64_t AdapterHandle::start() const { return inner_->start; }
uint64_t AdapterHandle::origin_hash() const { return inner_->origin_hash; }
uint64_t AdapterHandle::next_origin_seq() const { return inner_->counter->load(std::memory_order_acquire); }
const pelox::PeloxFile& AdapterHandle::file() const { return inner_->file; }
std::shared_ptr<rt::Runtime> AdapterHandle::runtime() const { return inner_->runtime.lock(); }

uint64_t AdapterHandle::take_origin_seq() const { return inner_->counter->fetch_add(1, std::memory_order_acq_rel); }

base::Result<uint64_t, MirvanAdapterError> AdapterHandle::append_event(std::span<const uint8_t> event) const {
  if (is_closed()) return base::fail(MirvanAdapterError::closed());
  auto seq = inner_->file.append(event);
  if (!seq) return base::fail(MirvanAdapterError::from_pelox(std::move(seq.error())));
  return *seq;
}

}  // namespace zav::mirvan
