// The methods `ZuraRpc` and `AsyncZuraRpc` define alike: one argument list
// and one registration for both, each class bringing its own texts and
// call functions.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "rpc_client.h"
#include "rpc_serve.h"

namespace zav::python {

namespace py = pybind11;

struct CallMethodDocs {
  const char* call;
  const char* call_service;
  const char* call_streaming;
  const char* call_service_streaming;
};

// `call` and `call_service` through `unary`, `call_streaming` and
// `call_service_streaming` through `streaming`; both are called as
// (self, target or none, service, request, opts).
template <class Class, class Unary, class Streaming>
void def_call_methods(Class& c, Unary unary, Streaming streaming, const CallMethodDocs& docs) {
  using R = typename Class::type;
  auto targeted = [](auto f) {
    return [f](const R& self, py::handle target, py::handle service, py::handle request, py::handle opts) {
      return f(self, target, service, request, opts);
    };
  };
  auto service_wide = [](auto f) {
    return [f](const R& self, py::handle service, py::handle request, py::handle opts) {
      return f(self, std::nullopt, service, request, opts);
    };
  };
  c.def("call", targeted(unary), py::arg("target_node_id"), py::arg("service"), py::arg("request"),
        py::arg("opts") = py::none(), docs.call);
  c.def("call_service", service_wide(unary), py::arg("service"), py::arg("request"), py::arg("opts") = py::none(),
        docs.call_service);
  c.def("call_streaming", targeted(streaming), py::arg("target_node_id"), py::arg("service"), py::arg("request"),
        py::arg("opts") = py::none(), docs.call_streaming);
  c.def("call_service_streaming", service_wide(streaming), py::arg("service"), py::arg("request"),
        py::arg("opts") = py::none(), docs.call_service_streaming);
}

struct ServeMethodDocs {
  const char* serve;
  const char* serve_streaming;
  const char* serve_client_stream;
  const char* serve_duplex;
};

// The four serve methods, registering on the node of `mesh(self)`, a
// `PyZuraRpc`.
template <class Class, class Mesh>
void def_serve_methods(Class& c, Mesh mesh, bool allow_coroutine, const ServeMethodDocs& docs) {
  using R = typename Class::type;
  auto def = [&](const char* name, ServeMode mode, const char* doc) {
    c.def(
        name,
        [mesh, mode, allow_coroutine](const R& self, py::handle service, py::object handler, py::handle timeout) {
          const PyZuraRpc& m = mesh(self);
          return serve_python_handler(m.node, m.runtime, mode, service, std::move(handler), timeout,
                                      allow_coroutine);
        },
        py::arg("service"), py::arg("handler"), py::arg("handler_timeout_ms") = py::none(), doc);
  };
  def("serve", ServeMode::Unary, docs.serve);
  def("serve_streaming", ServeMode::Streaming, docs.serve_streaming);
  def("serve_client_stream", ServeMode::ClientStream, docs.serve_client_stream);
  def("serve_duplex", ServeMode::Duplex, docs.serve_duplex);
}

}  // namespace zav::python
