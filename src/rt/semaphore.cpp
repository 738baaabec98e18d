#include "rt/semaphore.h"

#include "rt/detail/wait.h"

namespace zav::rt {

namespace detail {

class SemaphoreState final : public WaitOwner {
 public:
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::size_t permits;  // under mu
  bool closed = false;  // under mu
  WaitList waiters;     // under mu

  void grant_locked(Wakes& out) {
    while (Waiter* w = waiters.front()) {
      if (permits < w->need) break;
      permits -= w->need;
      w->granted = true;
      wake(*w, out);
    }
  }
  void release(std::size_t n) {
    Wakes wakes;
    std::lock_guard lk(mu);
    permits += n;
    grant_locked(wakes);
  }

 protected:
  void on_unqueued(Waiter&, Wakes& out) override { grant_locked(out); }
  void on_unconsumed(Waiter& w, Wakes& out) override {
    if (!w.granted) return;
    permits += w.need;
    grant_locked(out);
  }
};

namespace {

SemaphoreError closed_error() { return {SemaphoreErrorKind::closed, "semaphore closed"}; }

}  // namespace
}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n)
    : st_(std::move(st)), n_(n) {}
SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}
SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (st_ && n_ != 0) st_->release(n_);
  n_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

namespace {

Task<base::Result<SemaphorePermit, SemaphoreError>> acquire_permits(
    std::shared_ptr<detail::SemaphoreState> st, std::size_t n,
    SemaphorePermit (*make)(std::shared_ptr<detail::SemaphoreState>, std::size_t)) {
  detail::Waiter w;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) co_return base::fail(detail::closed_error());
    if (st->waiters.empty() && st->permits >= n) {
      st->permits -= n;
      co_return make(st, n);
    }
    w.need = n;
    st->enqueue(st->waiters, w);
  }
  co_await detail::park(*st, w);
  if (w.closed) {
    w.consume();
    co_return base::fail(detail::closed_error());
  }
  // From here the permits are ours; a cancellation that raced the grant gives
  // them back through the permit's destructor.
  w.consume();
  SemaphorePermit p = make(st, n);
  throw_if_cancelled(co_await this_task::cancellation_state);
  co_return p;
}

}  // namespace

Task<base::Result<SemaphorePermit, SemaphoreError>> Semaphore::acquire(std::size_t n) {
  return acquire_permits(st_, n, [](std::shared_ptr<detail::SemaphoreState> st, std::size_t k) {
    return SemaphorePermit(std::move(st), k);
  });
}

base::Result<SemaphorePermit, SemaphoreError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return base::fail(detail::closed_error());
  if (!st_->waiters.empty() || st_->permits < n)
    return base::fail(SemaphoreError{SemaphoreErrorKind::no_permits, "no permits available"});
  st_->permits -= n;
  return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(std::size_t n) { st_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(st_->mu);
  return st_->permits;
}

void Semaphore::close() {
  detail::Wakes wakes;
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  st_->wake_all(st_->waiters, wakes, /*closed=*/true);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

namespace {

Task<MutexGuard> lock_mutex(Task<base::Result<SemaphorePermit, SemaphoreError>> acquire,
                            MutexGuard (*make)(SemaphorePermit)) {
  auto p = co_await std::move(acquire);
  // The mutex's semaphore is never closed.
  co_return make(std::move(*p));
}

}  // namespace

Task<MutexGuard> AsyncMutex::lock() {
  return lock_mutex(sem_.acquire(1), [](SemaphorePermit p) { return MutexGuard(std::move(p)); });
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return MutexGuard(std::move(*p));
}

}  // namespace zav::rt
