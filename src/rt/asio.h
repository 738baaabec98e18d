// The Asio core every coroutine of this layer and its users needs (tasks,
// executors, cancellation), under short names. Timers, the awaitable
// operators and the other heavy or experimental headers are in
// rt/detail/asio.h, for the code that drives Asio objects itself.
//
// Conventions for every awaitable in this layer:
// - A task is `Task<T>` (an Asio awaitable on `Executor`). It starts when it is
//   awaited or spawned, never before.
// - Outcomes are values (`Result`, `std::optional`). Cancellation is not an
//   outcome: a cancelled wait resumes its coroutine by throwing
//   `boost::system::system_error` with `operation_aborted`, which unwinds the
//   frame up to whoever requested the cancellation (`race`, `timeout`,
//   `TaskHandle::abort`), where it is turned back into a value.
// - Only terminal cancellation is acted on; after it, every further co_await
//   of the cancelled coroutine throws at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

namespace zav::rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
using ErrorCode = boost::system::error_code;
using SystemError = boost::system::system_error;
using SteadyClock = std::chrono::steady_clock;

inline constexpr auto use_task = asio::use_awaitable_t<Executor>{};
// Completion token yielding (error_code, results...) as a tuple: for Asio
// operations whose failures must become values.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable_t<Executor>{});

namespace this_task = asio::this_coro;

// Throws the cancellation recorded in `cs` (the running coroutine's
// `co_await this_task::cancellation_state`). For waits that were woken and
// must not consume what woke them when they have been cancelled meanwhile.
inline void throw_if_cancelled(const asio::cancellation_state& cs) {
  if (cs.cancelled() != asio::cancellation_type::none)
    throw SystemError(asio::error::operation_aborted);
}

}  // namespace zav::rt
