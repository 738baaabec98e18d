#include "rpc_serve.h"

#include <string>
#include <utility>

#include "convert.h"
#include "rpc_errors.h"
#include "rpc_handlers.h"
#include "zura/node/zura_node.h"
#include "zura/node/rpc_node.h"

namespace zav::python {

void PyServeHandle::close() {
  std::lock_guard lock(slot->mu);
  slot->handle.reset();
}

bool PyServeHandle::is_closed() const {
  std::lock_guard lock(slot->mu);
  return !slot->handle.has_value();
}

bool is_coroutine_function(py::handle handler) noexcept {
  try {
    py::object test = py::module_::import("inspect").attr("iscoroutinefunction");
    py::object r = test(handler);
    if (!PyBool_Check(r.ptr())) return false;
    return r.ptr() == Py_True;
  } catch (py::error_already_set&) {
    return false;
  } catch (...) {
    return false;
  }
}

namespace {

using zura::ZuraNode;

base::Result<zura::ServeHandle, zura::ServeError> register_adapter(const std::shared_ptr<ZuraNode>& node,
                                                                   const std::shared_ptr<GuardedRuntime>& runtime,
                                                                   ServeMode mode, std::string service,
                                                                   py::object handler, base::Duration limit,
                                                                   bool coroutine) {
  switch (mode) {
    case ServeMode::Unary: {
      auto adapter = coroutine ? async_unary_adapter(std::move(handler), limit)
                               : blocking_unary_adapter(std::move(handler), limit);
      return ZuraNode::serve_rpc_unary_impl(node, std::move(service), std::move(adapter),
                                            zura::AdmissionForm::public_form());
    }
    case ServeMode::Streaming: {
      auto adapter = coroutine ? async_streaming_adapter(std::move(handler), limit)
                               : blocking_streaming_adapter(std::move(handler), limit);
      return ZuraNode::serve_rpc_streaming(node, std::move(service), std::move(adapter));
    }
    case ServeMode::ClientStream: {
      auto adapter = coroutine ? async_client_stream_adapter(std::move(handler), runtime, limit)
                               : blocking_client_stream_adapter(std::move(handler), runtime, limit);
      return ZuraNode::serve_rpc_client_stream(node, std::move(service), std::move(adapter));
    }
    case ServeMode::Duplex: {
      auto adapter = coroutine ? async_duplex_adapter(std::move(handler), runtime, limit)
                               : blocking_duplex_adapter(std::move(handler), runtime, limit);
      return ZuraNode::serve_rpc_duplex(node, std::move(service), std::move(adapter));
    }
  }
  return base::fail(zura::ServeError::invalid_name("unknown serve mode"));
}

}  // namespace

py::object serve_python_handler(const std::shared_ptr<ZuraNode>& node, const std::shared_ptr<GuardedRuntime>& runtime,
                                ServeMode mode, py::handle service_arg, py::object handler,
                                py::handle handler_timeout_ms, bool allow_coroutine) {
  std::string service(to_str(service_arg, "service"));
  std::optional<uint64_t> ms;
  if (!handler_timeout_ms.is_none()) ms = to_u64(handler_timeout_ms, "handler_timeout_ms");
  const base::Duration limit = handler_timeout_from(ms);
  const bool coroutine = allow_coroutine && is_coroutine_function(handler);
  auto registered = register_adapter(node, runtime, mode, std::move(service), std::move(handler), limit, coroutine);
  if (!registered) raise_rpc_base("serve failed: " + registered.error().to_string());
  // Should making the Python object fail, the slot goes with the exception
  // and withdraws the service again.
  auto slot = std::make_shared<PyServeHandle::Slot>();
  slot->handle.emplace(std::move(*registered));
  return py::cast(PyServeHandle{std::move(slot)});
}

void add_serve_handle_class(Registrar& r) {
  r.add_class<PyServeHandle>("ServeHandle", [](auto& c) {
    c.attr("__doc__") = "";
    c.def("close", &PyServeHandle::close,
          "close($self)\n--\n\n"
          "Withdraw the service: no new request reaches the handler; calls\n"
          "already being handled run to completion. Idempotent.");
    c.def("is_closed", &PyServeHandle::is_closed,
          "is_closed($self)\n--\n\n`True` once `close()` has run.");
    c.def("__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\n");
    c.def(
        "__exit__",
        [](PyServeHandle& self, py::handle, py::handle, py::handle) {
          self.close();
          return false;
        },
        py::arg("_exc_type"), py::arg("_exc_value"), py::arg("_traceback"),
        "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");
  });
}

}  // namespace zav::python
