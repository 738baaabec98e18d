// Running tasks side by side within one task: `race` takes the first to
// finish and cancels the others, `join_all` waits for all of them.
//
// The branches run as child coroutines on the calling task's executor (its
// strand), so they interleave but never run at once. Both combinators
// complete only after every branch has finished, losers included, so
// nothing a branch uses is left running. Cancelling the combinator cancels
// every branch.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/asio.h"
#include "rt/detail/wait.h"
#include "rt/notify.h"

namespace zav::rt {

// What a branch of type `T` contributes to a result: `std::monostate` for
// `void`.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Gives every branch a default-constructible, non-void result, which the
// group's completion needs even for branches that failed.
template <class T>
Task<std::optional<Value<T>>> optional_result(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(t);
  }
}

template <class T>
auto spawn_branch(const Executor& ex, Task<T> t) {
  return asio::co_spawn(ex, optional_result<T>(std::move(t)), asio::deferred);
}

}  // namespace detail

// The first of `a` and `b` to finish, by index: a value or the exception it
// threw. The other is cancelled and has finished when this completes.
template <class A, class B>
Task<std::variant<Value<A>, Value<B>>> race(Task<A> a, Task<B> b) {
  auto ex = co_await this_task::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(detail::spawn_branch<A>(ex, std::move(a)),
                                                       detail::spawn_branch<B>(ex, std::move(b)))
          .async_wait(asio::experimental::wait_for_one(), use_task);
  using Out = std::variant<Value<A>, Value<B>>;
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return Out(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

template <class A, class B, class C>
Task<std::variant<Value<A>, Value<B>, Value<C>>> race(Task<A> a, Task<B> b, Task<C> c) {
  auto ex = co_await this_task::executor;
  auto [order, ea, ra, eb, rb, ec, rc] =
      co_await asio::experimental::make_parallel_group(detail::spawn_branch<A>(ex, std::move(a)),
                                                       detail::spawn_branch<B>(ex, std::move(b)),
                                                       detail::spawn_branch<C>(ex, std::move(c)))
          .async_wait(asio::experimental::wait_for_one(), use_task);
  using Out = std::variant<Value<A>, Value<B>, Value<C>>;
  switch (order[0]) {
    case 0:
      if (ea) std::rethrow_exception(ea);
      co_return Out(std::in_place_index<0>, std::move(*ra));
    case 1:
      if (eb) std::rethrow_exception(eb);
      co_return Out(std::in_place_index<1>, std::move(*rb));
    default:
      if (ec) std::rethrow_exception(ec);
      co_return Out(std::in_place_index<2>, std::move(*rc));
  }
}

namespace detail {

struct NotifiedAccess {
  static auto park_op(Notified& n, const Executor& ex) { return park_deferred(*n.owner(), *n.w_, ex, asio::deferred); }
  static void take(Notified& n) { (void)n.take(); }
};

}  // namespace detail

// `op`'s value, or nothing when `n` is notified first, in which case `op` is
// cancelled and has finished when this completes. Unlike
// `race(op, n.wait())`, the notification side is a plain operation: when
// `op` wins, it is withdrawn with an error code rather than by unwinding a
// frame, which matters for loops that wait beside a rarely raised signal.
// An exception from `op` propagates; a cancelled call throws.
template <class T>
Task<std::optional<Value<T>>> until_notified(Notified n, Task<T> op) {
  auto ex = co_await this_task::executor;
  auto [order, thrown, value, park_ec] =
      co_await asio::experimental::make_parallel_group(detail::spawn_branch<T>(ex, std::move(op)),
                                                       detail::NotifiedAccess::park_op(n, ex))
          .async_wait(asio::experimental::wait_for_one(), use_task);
  (void)park_ec;
  if (order[0] == 0) {
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*value);
  }
  throw_if_cancelled(co_await this_task::cancellation_state);
  detail::NotifiedAccess::take(n);
  co_return std::nullopt;
}

// Every task's value, in the order given. The first exception thrown cancels
// the others and is rethrown once they have finished.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> join_all(
    std::vector<Task<T>> tasks) {
  constexpr bool kVoid = std::is_void_v<T>;
  if (tasks.empty()) {
    if constexpr (kVoid) {
      co_return;
    } else {
      co_return std::vector<T>{};
    }
  }
  auto ex = co_await this_task::executor;
  using Op = decltype(detail::spawn_branch<T>(ex, std::move(tasks.front())));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(detail::spawn_branch<T>(ex, std::move(t)));
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_one_error(), use_task);
  for (std::size_t i : order) {
    if (errors[i]) std::rethrow_exception(errors[i]);
  }
  if constexpr (!kVoid) {
    std::vector<T> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(std::move(*r));
    co_return out;
  }
}

}  // namespace zav::rt
