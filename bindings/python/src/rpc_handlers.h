// Python handlers as RPC service handlers of the mesh node, in the four
// call modes, blocking (`def`) and async (`async def`).
//
// Blocking handlers run one job per call on the handler pool: blocking-pool
// threads of their own, capped, so that handlers stuck past their time
// limit (which keep their thread) cannot starve other blocking work.
// Beyond the cap, calls queue, and the wait counts against their limit; a
// call given up before its job started drops the job. Async handlers are
// called on a blocking-pool thread of the node's runtime, which only makes
// the coroutine, and run on the asyncio dispatcher thread. Runtime workers
// never wait for the interpreter lock.
//
// The adapters are immutable and shared by the node's service worker and
// every call in flight; they hold the Python handler through PyRef.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/duration.h"
#include "cancel_guard.h"
#include "zura/rpc/client_stream_server.h"
#include "zura/rpc/duplex_server.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/streaming_server.h"

namespace zav::python {

namespace py = pybind11;

// The handler time limit from `handler_timeout_ms`: None 60 s, N > 0 N ms,
// 0 none (the largest u64 / 1000 seconds, which no deadline reaches).
[[nodiscard]] base::Duration handler_timeout_from(std::optional<uint64_t> ms);
// The limit as the messages state it: s * 1000 + ns / 1e6.
[[nodiscard]] uint64_t handler_timeout_millis(base::Duration limit);

// What one run of a handler produced, when it did not fail internally: a
// reply body (empty for the streaming modes), or an application status.
struct HandlerOutcome {
  enum class Kind : uint8_t { Ok, Application };
  Kind kind = Kind::Ok;
  uint16_t code = 0;  // Application
  base::Bytes body;

  [[nodiscard]] static HandlerOutcome ok(base::Bytes body) { return {Kind::Ok, 0, std::move(body)}; }
  [[nodiscard]] static HandlerOutcome application(uint16_t code, base::Bytes body) {
    return {Kind::Application, code, std::move(body)};
  }
};

// A run's result: an outcome, or the message of an internal failure.
using HandlerRun = std::variant<HandlerOutcome, std::string>;

// The reply the node sends for a run: Ok as status 0 with the body; an
// application status with its body as it is (bytes are not re-encoded);
// an internal failure as status 6 with its message.
[[nodiscard]] zura::RpcHandlerResult finalize_handler_outcome(HandlerRun run);

// Lock held: an `RpcAppError(code, body)` with a code the wire can carry
// as an application status (10 and up) gives that status; anything else
// (other exceptions, an RpcAppError with other arguments or a named
// status's code) the message "Python " + label + " raised: " + the
// exception's text.
[[nodiscard]] HandlerRun pyerr_to_handler_outcome(py::handle exception, std::string_view label);
// The same with the message prefix given whole ("Python handler raised: ").
[[nodiscard]] HandlerRun classify_handler_exception(py::handle exception, std::string_view raised_prefix);

// Lock held: a handler's return value as a reply body. bytes and bytearray
// are copied; a str is refused; another sequence of ints 0..255 is taken in
// order. A refusal is `must_return_prefix` + the conversion error's text.
[[nodiscard]] HandlerRun reply_body_outcome(py::handle value, std::string_view must_return_prefix);

// The adapters behind the serve methods. `runtime` is the mesh's, handed
// to each call's RequestStreamRecv.
[[nodiscard]] std::shared_ptr<zura::RpcHandler> blocking_unary_adapter(py::object handler, base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcStreamingHandler> blocking_streaming_adapter(py::object handler,
                                                                                    base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcClientStreamingHandler> blocking_client_stream_adapter(
    py::object handler, std::shared_ptr<GuardedRuntime> runtime, base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcDuplexHandler> blocking_duplex_adapter(py::object handler,
                                                                              std::shared_ptr<GuardedRuntime> runtime,
                                                                              base::Duration limit);

[[nodiscard]] std::shared_ptr<zura::RpcHandler> async_unary_adapter(py::object handler, base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcStreamingHandler> async_streaming_adapter(py::object handler,
                                                                                 base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcClientStreamingHandler> async_client_stream_adapter(
    py::object handler, std::shared_ptr<GuardedRuntime> runtime, base::Duration limit);
[[nodiscard]] std::shared_ptr<zura::RpcDuplexHandler> async_duplex_adapter(py::object handler,
                                                                           std::shared_ptr<GuardedRuntime> runtime,
                                                                           base::Duration limit);

// How many blocking handler calls may run at once in the process; more
// queue for a thread.
inline constexpr unsigned kHandlerPoolThreads = 128;

}  // namespace zav::python
