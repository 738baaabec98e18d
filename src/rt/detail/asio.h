// The heavy and experimental Asio headers, for code that drives Asio objects
// itself (timers, sockets, parallel groups) rather than only awaiting the
// runtime's primitives: the runtime's own .cpp files and the tests that
// exercise Asio directly.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rt/asio.h"

namespace zav::rt {

using SteadyTimer = asio::steady_timer;

// `a || b` and `a && b` on tasks. Prefer `race`, `timeout` and `join_all`,
// which report a failure of either side instead of waiting for a success.
namespace ops {
using namespace boost::asio::experimental::awaitable_operators;
}

}  // namespace zav::rt
