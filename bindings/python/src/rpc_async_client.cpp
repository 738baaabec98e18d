#include "rpc_async_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "rpc_async_step.h"
#include "rpc_async_streams.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "rpc_methods.h"
#include "rpc_options.h"
#include "rpc_serve.h"
#include "zura/node/zura_node.h"

namespace zav::python {

using zura::RpcError;
using zura::ZuraNode;

PyAsyncZuraRpc::PyAsyncZuraRpc(PyZuraRpc m) : mesh(std::move(m)), canceller(node_canceller(mesh.node)) {}

PyAsyncZuraRpc::~PyAsyncZuraRpc() { release_unlocked(canceller); }

namespace {

// What every call converts before anything is drawn or sent: the
// arguments in their order, then the options with a fresh token in them.
struct CallArgs {
  std::optional<uint64_t> target;
  std::string service;
  base::Bytes request;
  zura::CallOptions options;
  uint64_t token = 0;
};

CallArgs call_args(std::optional<py::handle> target_arg, py::handle service_arg, std::optional<py::handle> request_arg,
                   py::handle opts) {
  CallArgs out;
  if (target_arg) out.target = to_u64(*target_arg, "target_node_id");
  out.service = std::string(to_str(service_arg, "service"));
  std::string_view request;
  if (request_arg) request = to_bytes(*request_arg, "request");
  check_opts_type(opts);
  out.options = call_options_from_dict(opts);
  out.request = base::Bytes::copy_from(request);
  out.token = next_cancel_token();
  out.options.cancel_token = out.token;
  return out;
}

rt::Task<base::Result<base::Bytes, RpcError>> unary_task(std::shared_ptr<ZuraNode> node, CallArgs a) {
  std::optional<base::Result<zura::RpcReply, RpcError>> reply;
  if (a.target) {
    reply.emplace(co_await ZuraNode::call(std::move(node), *a.target, std::move(a.service), std::move(a.request),
                                          std::move(a.options)));
  } else {
    reply.emplace(co_await ZuraNode::call_service(std::move(node), std::move(a.service), std::move(a.request),
                                                  std::move(a.options)));
  }
  if (!*reply) co_return base::fail(std::move(reply->error()));
  co_return std::move((*reply)->body);
}

rt::Task<base::Result<zura::RpcStream, RpcError>> stream_task(std::shared_ptr<ZuraNode> node, CallArgs a) {
  if (a.target) {
    co_return co_await ZuraNode::call_streaming(std::move(node), *a.target, std::move(a.service),
                                                std::move(a.request), std::move(a.options));
  }
  co_return co_await ZuraNode::call_service_streaming(std::move(node), std::move(a.service), std::move(a.request),
                                                      std::move(a.options));
}

py::object unary_call(const PyAsyncZuraRpc& self, std::optional<py::handle> target, py::handle service,
                      py::handle request, py::handle opts) {
  CallArgs a = call_args(target, service, request, opts);
  const uint64_t token = a.token;
  return opening_step(self.canceller, token, unary_task(self.mesh.node, std::move(a)),
                      [](base::Result<base::Bytes, RpcError> r) -> py::object {
                        if (!r) raise_rpc_error(r.error());
                        return to_py_bytes(*r);
                      });
}

py::object streaming_call(const PyAsyncZuraRpc& self, std::optional<py::handle> target, py::handle service,
                          py::handle request, py::handle opts) {
  CallArgs a = call_args(target, service, request, opts);
  const AsyncCallRef call{self.canceller, a.token, {}};
  return opening_step(self.canceller, a.token, stream_task(self.mesh.node, std::move(a)),
                      [call](base::Result<zura::RpcStream, RpcError> r) -> py::object {
                        if (!r) raise_rpc_error(r.error());
                        return py::cast(PyAsyncRpcStream(std::move(*r), call));
                      });
}

py::object client_stream_call(const PyAsyncZuraRpc& self, py::handle target, py::handle service, py::handle opts) {
  CallArgs a = call_args(target, service, std::nullopt, opts);
  const AsyncCallRef call{self.canceller, a.token, {}};
  auto op = ZuraNode::call_client_stream(self.mesh.node, *a.target, std::move(a.service), std::move(a.options));
  return opening_step(self.canceller, a.token, std::move(op),
                      [call](base::Result<zura::ClientStreamCallRaw, RpcError> r) -> py::object {
                        if (!r) raise_rpc_error(r.error());
                        const uint64_t id = r->call_id();
                        const bool fc = r->flow_controlled();
                        return py::cast(PyAsyncClientStreamCall(std::move(*r), call, id, fc));
                      });
}

py::object duplex_call(const PyAsyncZuraRpc& self, py::handle target, py::handle service, py::handle opts) {
  CallArgs a = call_args(target, service, std::nullopt, opts);
  const AsyncCallRef call{self.canceller, a.token, {}};
  auto op = ZuraNode::call_duplex(self.mesh.node, *a.target, std::move(a.service), std::move(a.options));
  return opening_step(self.canceller, a.token, std::move(op),
                      [call](base::Result<zura::DuplexCallRaw, RpcError> r) -> py::object {
                        if (!r) raise_rpc_error(r.error());
                        const uint64_t id = r->call_id();
                        const bool fc = r->flow_controlled();
                        return py::cast(PyAsyncDuplexCall(std::move(*r), call, id, fc));
                      });
}

// ---- docstrings ----

constexpr const char* kAsyncZuraRpcDoc = "AsyncZuraRpc(zura)\n--\n\n";

constexpr const char* kCallDoc =
    "call($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Unary call to `service` on the node `target_node_id`. Returns at once an\n"
    "awaitable of the response body (``bytes``); the call is made even if it\n"
    "is never awaited. `opts` is ``None`` or a dict (``deadline_ms``,\n"
    "``request_headers``, ...); cancel the awaitable to cancel the call.\n"
    "Failures raise the `RpcError` family.";

constexpr const char* kCallServiceDoc =
    "call_service($self, service, request, opts=None)\n--\n\n"
    "Unary call to whichever node advertises `service` (its \"zrpc:\" capability\n"
    "tag), chosen by the node's routing policy; otherwise as `call`.\n"
    "`RpcNoRouteError` when no node advertises it.";

constexpr const char* kCallStreamingDoc =
    "call_streaming($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Open a server-streaming call. The awaitable resolves to an\n"
    "`AsyncRpcStream` once the call is open; ``async for`` over it yields the\n"
    "response chunks. Cancelling any awaitable of the stream cancels the call.";

constexpr const char* kCallServiceStreamingDoc =
    "call_service_streaming($self, service, request, opts=None)\n--\n\n"
    "Capability-routed streaming call: the provider is chosen as for\n"
    "`call_service`, the stream returned as for `call_streaming`.";

constexpr const char* kCallClientStreamDoc =
    "call_client_stream($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a client-streaming call. The awaitable resolves to an\n"
    "`AsyncClientStreamCall`: ``await call.send(bytes)`` pushes request chunks,\n"
    "``await call.finish()`` ends the upload and returns the response. Nothing\n"
    "is published before the first ``send`` (or ``finish``).";

constexpr const char* kCallDuplexDoc =
    "call_duplex($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a duplex call. The awaitable resolves to an `AsyncDuplexCall`:\n"
    "``send``, ``finish_sending`` and ``async for``; ``into_split()`` gives a\n"
    "sink and a stream for two tasks. Nothing is published before the first\n"
    "``send`` (or ``finish_sending``).";

constexpr const char* kFindDoc =
    "find_service_nodes($self, service)\n--\n\n"
    "Node ids of the nodes whose capability announcement offers `service`, from\n"
    "the local capability index. Answers at once, sends nothing; ``[]`` when\n"
    "none do.";

constexpr const char* kServeDoc =
    "serve($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve `service` with ``handler(req: bytes) -> bytes``, an ``async def``\n"
    "function (run on the module's asyncio dispatcher loop, not on the\n"
    "caller's loop) or a plain one (run on the handler pool). Returns a\n"
    "`ServeHandle`; closing it withdraws the service. `handler_timeout_ms`\n"
    "caps each call, 60 000 ms by default; 0 disables the cap.";

constexpr const char* kServeStreamingDoc =
    "serve_streaming($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a server-streaming `service` with\n"
    "``handler(req: bytes, sink: ResponseSinkSend) -> None``, ``async def`` or\n"
    "plain; chunks go out through ``sink.send(bytes)`` and the terminal frame\n"
    "follows when the handler returns. `handler_timeout_ms` as for `serve`.";

constexpr const char* kServeClientStreamDoc =
    "serve_client_stream($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a client-streaming `service` with\n"
    "``handler(stream: RequestStreamRecv) -> bytes``, ``async def`` or plain.\n"
    "`stream` is a blocking iterator, also inside an ``async def`` handler,\n"
    "where each pull holds the dispatcher loop. `handler_timeout_ms` as for\n"
    "`serve`.";

constexpr const char* kServeDuplexDoc =
    "serve_duplex($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a duplex `service` with\n"
    "``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None``,\n"
    "``async def`` or plain. `handler_timeout_ms` as for `serve`.";

void add_async_zura_rpc_class(Registrar& r) {
  r.add_class<PyAsyncZuraRpc>("AsyncZuraRpc", [](auto& c) {
    c.attr("__doc__") = kAsyncZuraRpcDoc;
    c.def(py::init([](py::handle zura) { return PyAsyncZuraRpc(zura_rpc_from_mesh(zura)); }), py::arg("zura"));
    def_call_methods(c, &unary_call, &streaming_call,
                     {kCallDoc, kCallServiceDoc, kCallStreamingDoc, kCallServiceStreamingDoc});
    c.def("call_client_stream", &client_stream_call, py::arg("target_node_id"), py::arg("service"),
          py::arg("opts") = py::none(), kCallClientStreamDoc);
    c.def("call_duplex", &duplex_call, py::arg("target_node_id"), py::arg("service"), py::arg("opts") = py::none(),
          kCallDuplexDoc);
    c.def(
        "find_service_nodes",
        [](const PyAsyncZuraRpc& self, py::handle service) { return find_service_nodes(self.mesh, service); },
        py::arg("service"), kFindDoc);

    def_serve_methods(c, [](const PyAsyncZuraRpc& s) -> const PyZuraRpc& { return s.mesh; }, true,
                      {kServeDoc, kServeStreamingDoc, kServeClientStreamDoc, kServeDuplexDoc});
  });
}

}  // namespace

void add_async_rpc_classes(Registrar& r) {
  add_async_zura_rpc_class(r);
  add_async_call_object_classes(r);
}

void add_rpc_async_testing(py::module_& testing) {
  testing.def("rpc_call_busy", &async_call_busy, py::arg("obj"),
              "rpc_call_busy(obj)\n--\n\n"
              "Whether a step of an awaitable RPC call object holds or awaits its transport.");
}

}  // namespace zav::python
