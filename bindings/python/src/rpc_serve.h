// Serving Python handlers on the mesh node, and `ServeHandle`, the
// registration a serve method returns.
//
// `serve_python_handler` is the whole registration of one service for a
// node and its runtime; the blocking `ZuraRpc` methods call it with
// `allow_coroutine` false, their awaitable twins with true (an `async def`
// handler then gets the async adapter). Everything here needs the
// interpreter lock and nothing waits.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "cancel_guard.h"
#include "registry.h"
#include "zura/rpc/serve_handle.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

// The four call modes a service can be served in.
enum class ServeMode : uint8_t { Unary, Streaming, ClientStream, Duplex };

// A registration while it lasts. The Python object is its only owner;
// releasing it (close, or the object's end) withdraws the service. Safe for
// concurrent use.
struct PyServeHandle {
  struct Slot {
    std::mutex mu;
    std::optional<zura::ServeHandle> handle;  // under mu
  };
  std::shared_ptr<Slot> slot;

  void close();
  [[nodiscard]] bool is_closed() const;
};

// `inspect.iscoroutinefunction(handler)`; False when that cannot be told
// (the import, the lookup or the call failing, a non-bool result). Never
// raises.
[[nodiscard]] bool is_coroutine_function(py::handle handler) noexcept;

// Converts `service` and `handler_timeout_ms` (None or an unsigned 64-bit
// int) as the serve methods' arguments, builds the mode's adapter around
// `handler` and registers it on `node`, whose service tasks run on
// `runtime`. Returns the new `ServeHandle`; a refusal raises `RpcError`
// "serve failed: " + the node's text.
[[nodiscard]] py::object serve_python_handler(const std::shared_ptr<zura::ZuraNode>& node,
                                              const std::shared_ptr<GuardedRuntime>& runtime, ServeMode mode,
                                              py::handle service, py::object handler, py::handle handler_timeout_ms,
                                              bool allow_coroutine);

void add_serve_handle_class(Registrar& r);

}  // namespace zav::python
