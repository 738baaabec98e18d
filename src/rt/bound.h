// Bound<Io>: an Asio I/O object (socket, timer, resolver) on a runtime's
// reactor, sharing ownership of that reactor so it never outlives it.
//
// Asynchronous operations go through `async`, which turns their completion
// into a value (`std::tuple<ErrorCode, results...>`) and never hangs: when
// the runtime stops, pending operations complete with `operation_aborted`
// and later ones complete with it at once. A coroutine on any runtime may
// await them; the completion resumes it on its own executor.
//
// One owner at a time, as for the Asio object itself. Synchronous members
// (options, close, expiry) go through `with`, which the shutdown sweep
// respects; `get` is for setup before the object is shared.
#pragma once

#include <boost/asio/consign.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "rt/asio.h"
#include "rt/detail/io_link.h"
#include "rt/runtime.h"

namespace zav::rt {

template <class Io>
class Bound {
 public:
  // Constructs `Io(executor, args...)` on the reactor of `rt`.
  template <class... Args>
  explicit Bound(const std::shared_ptr<Runtime>& rt, Args&&... args)
      : st_(std::make_shared<State>(rt->core(), rt->executor(), std::forward<Args>(args)...)) {
    st_->attach();
  }
  Bound(Bound&&) noexcept = default;
  Bound& operator=(Bound&&) noexcept = default;

  Io& get() { return st_->io; }
  Executor executor() const { return st_->io.get_executor(); }

  // Runs `fn(io)` under the object's lock; yields what it yields. `fn` must
  // be short and must not create or destroy bound objects.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lk(st_->mu);
    return std::forward<F>(fn)(st_->io);
  }

  // Starts `op(io, handler)`, an Asio initiation such as
  //   [&](auto& s, auto h) { s.async_receive(buffer, std::move(h)); }
  // whose completion signature is void(error_code, R...). Yields the
  // completion as a tuple. Cancellation of the awaiting coroutine reaches
  // the operation, which then completes with `operation_aborted`, as a
  // value. Buffers named by `op` must outlive the await.
  template <class... R, class F>
  auto async(F op) {
    return asio::async_initiate<const decltype(as_result)&, void(ErrorCode, R...)>(
        [](auto handler, std::shared_ptr<State> st, F op) {
          std::unique_lock lk(st->mu);
          if (st->closed.load(std::memory_order_relaxed)) {
            lk.unlock();
            auto ex = asio::get_associated_executor(handler, st->io.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(ErrorCode(asio::error::operation_aborted), R{}...);
            });
            return;
          }
          // The state stays alive until the operation completes.
          op(st->io, asio::consign(std::move(handler), st));
        },
        as_result, st_, std::move(op));
  }

  // Whether the runtime stopped (no operation can start any more). Cheap
  // enough for a check before every operation.
  bool closed() const { return st_->closed.load(std::memory_order_acquire); }

 private:
  struct State final : detail::IoLink {
    template <class... Args>
    State(std::shared_ptr<detail::Core> c, const Executor& ex, Args&&... args)
        : core(std::move(c)), io(ex, std::forward<Args>(args)...) {}
    ~State() override { detail::unregister_io(*core, *this); }

    void attach() {
      if (!detail::register_io(*core, *this)) {
        std::lock_guard lk(mu);
        closed.store(true, std::memory_order_release);
      }
    }
    void shut() override {
      std::lock_guard lk(mu);
      closed.store(true, std::memory_order_release);
      ErrorCode ec;
      if constexpr (requires { io.cancel(ec); }) {
        io.cancel(ec);  // failures to cancel leave nothing pending to report
      } else {
        io.cancel();
      }
    }

    // Declared first: the reactor outlives the object.
    std::shared_ptr<detail::Core> core;
    std::mutex mu;
    // Set under mu, so an operation started under mu either sees it or is
    // pending when `shut` cancels; read without mu by `closed()`.
    std::atomic<bool> closed{false};
    Io io;
  };

  std::shared_ptr<State> st_;
};

}  // namespace zav::rt
