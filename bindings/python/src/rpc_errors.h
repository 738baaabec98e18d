// The RPC exception family and the translations between core RPC errors
// and Python exceptions, shared by the blocking `ZuraRpc` classes, their
// awaitable twins and the handler adapters.
//
// Every exception made from a core error carries one argument, a message
// that starts with "zrpc:" and the kind word. Failures an object detects in
// its own state ("stream already closed", ...) are the base class with a
// plain message. Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "exceptions.h"
#include "registry.h"
#include "rt/task.h"
#include "zura/rpc/rpc_error.h"

namespace zav::python {

namespace py = pybind11;

namespace exc {
extern const ExceptionClass RpcError;
extern const ExceptionClass RpcNoRouteError;
extern const ExceptionClass RpcTimeoutError;
extern const ExceptionClass RpcServerError;
extern const ExceptionClass RpcTransportError;
extern const ExceptionClass RpcCodecError;
extern const ExceptionClass RpcAppError;
extern const ExceptionClass RpcCancelledError;
extern const ExceptionClass RpcCapabilityDeniedError;
}  // namespace exc

// The nine classes in their registration order.
void add_rpc_exceptions(Registrar& r);

// The message of the Python exception for `error`, e.g.
// "zrpc:server_error: status=0x0007 message=boom".
[[nodiscard]] std::string rpc_error_message(const zura::RpcError& error);
// The class `error` maps to (borrowed).
[[nodiscard]] PyObject* rpc_error_class(const zura::RpcError& error);
// A new exception instance for `error`.
[[nodiscard]] py::object rpc_error_to_pyerr(const zura::RpcError& error);
// Raises it.
[[noreturn]] void raise_rpc_error(const zura::RpcError& error);
// Raises the base `RpcError` with `message`.
[[noreturn]] void raise_rpc_base(std::string_view message);

// The failure of a wait on a runtime (refused on a reactor thread, or the
// runtime stopped under it), raised as RuntimeError.
[[noreturn]] void raise_wait_error(const rt::BlockOnError& error);

// Runs `task` on `runtime` with the interpreter lock let go, and yields its
// outcome. The caller keeps every object the task uses alive (the task
// holds shared references of its own). Raises RuntimeError on a reactor
// thread, where a blocking wait could deadlock the runtime.
template <class T>
T wait_unlocked(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  std::optional<base::Result<T, rt::BlockOnError>> r;
  {
    py::gil_scoped_release unlocked;
    r.emplace(rt::block_on(runtime, std::move(task)));
  }
  if (!*r) raise_wait_error(r->error());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// Application codes below this are the named statuses of the wire: a
// handler cannot answer them as its own.
inline constexpr uint16_t kFirstApplicationCode = 10;

// The (code, body) of an `RpcAppError(code, body)` raised by handler code:
// an instance of RpcAppError (or a subclass) whose args hold an int in
// 0..65535 and a bytes-like object (bytes, bytearray, a sequence of ints
// 0..255) or a str (its UTF-8 bytes). Nothing for anything else. Never
// raises and leaves the exception as it was.
[[nodiscard]] std::optional<std::pair<uint16_t, base::Bytes>> extract_app_error(py::handle exception) noexcept;

// A bytes, bytearray or sequence of ints 0..255 (not a str), copied.
// Otherwise raises TypeError or OverflowError (throws
// py::error_already_set).
[[nodiscard]] base::Bytes bytes_like(py::handle value);

// "<qualified type name>: <str(exception)>", with "<exception str()
// failed>" in place of a str() that raises. Never raises.
[[nodiscard]] std::string exception_text(py::handle exception) noexcept;

}  // namespace zav::python
