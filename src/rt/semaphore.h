// Semaphore: a counting semaphore whose waiters are served in arrival order
// (a large request at the head holds back smaller ones behind it).
// AsyncMutex: a FIFO lock, built on it, that may be held across waits.
//
// Safe for concurrent use. Permits and guards are confined to one owner and
// give back what they hold when destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"
#include "rt/asio.h"

namespace zav::rt {

namespace detail {
class SemaphoreState;
}

enum class SemaphoreErrorKind { closed, no_permits };
// Texts: "semaphore closed", "no permits available".
using SemaphoreError = base::KindError<SemaphoreErrorKind>;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return n_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back: the semaphore shrinks.
  void forget() { n_ = 0; }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n);

  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t n_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `n` permits are free and no earlier waiter is ahead. Fails
  // with kind `closed` once the semaphore is closed (waiters included).
  // Cancellation throws and leaves the queue as if the wait never happened.
  Task<base::Result<SemaphorePermit, SemaphoreError>> acquire(std::size_t n = 1);
  // Kind `no_permits` when it would have to wait.
  base::Result<SemaphorePermit, SemaphoreError> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Fails every current and later acquire; permits still out stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

class MutexGuard {
 public:
  MutexGuard() = default;
  // Unlocks now.
  void unlock() { permit_.release(); }
  bool owns_lock() const { return permit_.count() != 0; }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  // Waits for the lock, in arrival order.
  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  Semaphore sem_;
};

}  // namespace zav::rt
