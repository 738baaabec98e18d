// Blocking calls of the Python classes: the core work runs as a task on a
// runtime while the calling Python thread, keeping the interpreter lock,
// waits for it.
//
// The wait wakes every 50 ms to let the interpreter run its signal handlers.
// When a handler raises (Ctrl-C's KeyboardInterrupt, or a SystemExit from a
// SIGTERM handler), the task is aborted, the wait lasts until it has unwound
// (at most a few seconds), and the caller gets `interrupted` with the Python
// exception set. A caller may also give the wait a condition to keep going;
// once it turns false the task is aborted the same way and the caller gets
// `gave_up`.
//
// Needs the interpreter lock. Refused on a runtime's reactor thread, where
// waiting could deadlock the runtime (the outcome then is kind `in_runtime`).
// With `Gil::release` the lock is let go between the signal checks, so that
// the caller's other threads run while the task does; such a caller must
// never wait for a lock of its own while holding the interpreter lock.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "rt/task.h"

namespace zav::python {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

enum class WaitEnd : uint8_t { finished, interrupted, gave_up };
enum class Gil : uint8_t { keep, release };

template <class T>
struct Waited {
  WaitEnd end = WaitEnd::finished;
  // Present when `end` is `finished`.
  std::optional<base::Result<T, rt::BlockOnError>> outcome;
};

namespace detail {

// Set once the task's frame is gone, whether it ran to the end, was aborted
// or was dropped unstarted. Safe for concurrent use.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
};

// Marks its rendezvous when destroyed. A coroutine parameter, so that it goes
// with the frame even when the task never starts.
class MarkOnRelease {
 public:
  explicit MarkOnRelease(std::shared_ptr<Rendezvous> rv) : rv_(std::move(rv)) {}
  MarkOnRelease(MarkOnRelease&& o) noexcept = default;
  MarkOnRelease& operator=(MarkOnRelease&&) = delete;
  ~MarkOnRelease();

 private:
  std::shared_ptr<Rendezvous> rv_;
};

template <class T>
rt::Task<T> marked([[maybe_unused]] MarkOnRelease mark, rt::Task<T> body) {
  co_return co_await std::move(body);
}

// Waits for `rv`, running the signal handlers every check interval and
// asking `keep_waiting` (when given) at the same moments.
WaitEnd wait_marked(Rendezvous& rv, const std::function<bool()>& keep_waiting, Gil gil);
// After an abort: waits for `rv` without running handlers, for a bounded time.
bool wait_unwound(Rendezvous& rv, Gil gil);

}  // namespace detail

template <class T>
Waited<T> wait_checking_signals(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task,
                                const std::function<bool()>& keep_waiting = {}, Gil gil = Gil::keep) {
  if (rt::Runtime::in_runtime()) return {WaitEnd::finished, base::fail(rt::detail::in_runtime_error())};
  auto rv = std::make_shared<detail::Rendezvous>();
  auto handle = rt::spawn(runtime, detail::marked<T>(detail::MarkOnRelease(rv), std::move(task)));
  WaitEnd end = detail::wait_marked(*rv, keep_waiting, gil);
  if (end == WaitEnd::finished) return {end, handle.wait()};
  handle.abort();
  // A task that does not unwind in time is left to its runtime, which ends it
  // when it stops; everything it uses it holds itself.
  if (!detail::wait_unwound(*rv, gil)) handle.detach();
  return {end, std::nullopt};
}

}  // namespace zav::python
