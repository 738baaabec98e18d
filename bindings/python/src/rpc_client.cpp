#include "rpc_client.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "rpc_async_client.h"
#include "groups.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "rpc_handler_streams.h"
#include "rpc_methods.h"
#include "rpc_observer.h"
#include "rpc_options.h"
#include "rpc_serve.h"
#include "rpc_streams.h"
#include "zura.h"
#include "zura/node/zura_node.h"

namespace zav::python {

using zura::RpcError;
using zura::ZuraNode;

PyZuraRpc::~PyZuraRpc() {
  release_unlocked(node);
  release_unlocked(runtime);
}

PyZuraRpc zura_rpc_from_mesh(py::handle zura) {
  auto& mesh = to_instance<PyZavZura>(zura, "ZavZura", "zura");
  auto borrowed = mesh.borrow();
  return PyZuraRpc(mesh.node(), mesh.guarded_runtime());
}

namespace {

// The parsed options disarm their Cancellable when the unary call is over,
// whichever way it ends.
struct DisarmOnExit {
  explicit DisarmOnExit(const BlockingCallOptions& o) : opts(o) {}
  const BlockingCallOptions& opts;
  DisarmOnExit(const DisarmOnExit&) = delete;
  DisarmOnExit& operator=(const DisarmOnExit&) = delete;
  ~DisarmOnExit() { opts.disarm(); }
};

rt::Task<base::Result<zura::RpcReply, RpcError>> unary_task(std::shared_ptr<ZuraNode> node,
                                                            std::optional<uint64_t> target, std::string service,
                                                            base::Bytes body, zura::CallOptions options) {
  if (target) {
    co_return co_await ZuraNode::call(std::move(node), *target, std::move(service), std::move(body),
                                      std::move(options));
  }
  co_return co_await ZuraNode::call_service(std::move(node), std::move(service), std::move(body),
                                            std::move(options));
}

py::bytes unary_call(const PyZuraRpc& self, std::optional<py::handle> target_arg, py::handle service_arg,
                     py::handle request_arg, py::handle opts) {
  std::optional<uint64_t> target;
  if (target_arg) target = to_u64(*target_arg, "target_node_id");
  std::string service(to_str(service_arg, "service"));
  std::string_view request = to_bytes(request_arg, "request");
  check_opts_type(opts);
  BlockingCallOptions parsed = parse_blocking_options(self.node, opts);
  base::Bytes body = base::Bytes::copy_from(request);
  auto node = self.node;
  auto runtime = self.runtime;
  std::optional<base::Result<zura::RpcReply, RpcError>> reply;
  {
    DisarmOnExit disarm{parsed};
    reply.emplace(wait_unlocked(runtime->get(), unary_task(node, target, std::move(service), std::move(body),
                                                           std::move(parsed.options))));
  }
  if (!*reply) raise_rpc_error(reply->error());
  return to_py_bytes((*reply)->body);
}

// Steps 1-3 of the openers: the arguments, the options, the Cancellable
// armed and left armed for the stream's life.
struct Opening {
  std::optional<uint64_t> target;
  std::string service;
  zura::CallOptions options;
};

Opening open_args(const PyZuraRpc& self, std::optional<py::handle> target_arg, py::handle service_arg,
                  std::string_view* request, std::optional<py::handle> request_arg, py::handle opts) {
  Opening out;
  if (target_arg) out.target = to_u64(*target_arg, "target_node_id");
  out.service = std::string(to_str(service_arg, "service"));
  if (request_arg) *request = to_bytes(*request_arg, "request");
  check_opts_type(opts);
  out.options = std::move(parse_blocking_options(self.node, opts).options);
  return out;
}

py::object streaming_call(const PyZuraRpc& self, std::optional<py::handle> target_arg, py::handle service_arg,
                          py::handle request_arg, py::handle opts) {
  std::string_view request;
  Opening o = open_args(self, target_arg, service_arg, &request, request_arg, opts);
  return py::cast(open_rpc_stream(self.node, self.runtime, o.target, std::move(o.service),
                                  base::Bytes::copy_from(request), std::move(o.options)));
}

// ---- docstrings ----

constexpr const char* kZuraRpcDoc = "ZuraRpc(zura)\n--\n\n";

constexpr const char* kCallDoc =
    "call($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Unary call to `service` on the node `target_node_id`: sends `request`\n"
    "(``bytes``) and returns the response body. Blocks with the interpreter\n"
    "lock released. `opts` is ``None`` or a dict (``deadline_ms``,\n"
    "``request_headers``, ``cancel`` or ``cancel_token``, ...). Raises the\n"
    "`RpcError` family on failure.";

constexpr const char* kCallServiceDoc =
    "call_service($self, service, request, opts=None)\n--\n\n"
    "Unary call to whichever node advertises `service` (its \"zrpc:\" capability\n"
    "tag), chosen by the node's routing policy; otherwise as `call`.\n"
    "`RpcNoRouteError` when no node advertises it.";

constexpr const char* kFindDoc =
    "find_service_nodes($self, service)\n--\n\n"
    "Node ids of the nodes whose capability announcement offers `service`, from\n"
    "the local capability index. Sends nothing; ``[]`` when none do.";

constexpr const char* kCallStreamingDoc =
    "call_streaming($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Open a streaming-response call. Returns an [`PyRpcStream`];\n"
    "drain via the iterator protocol. Drop / `close()` emits\n"
    "CANCEL to the server. Pass ``opts={'cancel': cancel}`` to\n"
    "allow mid-stream cancel via :class:`Cancellable`.";

constexpr const char* kCallServiceStreamingDoc =
    "call_service_streaming($self, service, request, opts=None)\n--\n\n"
    "Capability-routed streaming call. Resolves ``service``\n"
    "against the local capability index, applies routing +\n"
    "cap-auth gate (mirrors :meth:`call_service`), then opens\n"
    "the streaming call (mirrors :meth:`call_streaming` for the\n"
    "returned iterator shape).\n"
    "\n"
    "Used by :func:`zav.tool.call_tool_streaming` for streaming\n"
    "tool invocations. Pass ``opts={'cancel': cancel}`` for\n"
    "mid-stream cancel via :class:`Cancellable`.";

constexpr const char* kCallClientStreamDoc =
    "call_client_stream($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a client-streaming call. Returns a\n"
    ":class:`ClientStreamCall`; push chunks via ``call.send(bytes)``\n"
    "then ``call.finish()`` to await the terminal response. The\n"
    "initial REQUEST is published lazily on the first ``send``\n"
    "(or on ``finish`` for the degenerate zero-send path). Pass\n"
    "``opts={'cancel': cancel}`` to allow mid-stream cancel via\n"
    ":class:`Cancellable`.";

constexpr const char* kCallDuplexDoc =
    "call_duplex($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a duplex call. Returns a :class:`DuplexCall`: ``send(bytes)``\n"
    "pushes request chunks, ``finish_sending()`` ends the upload, iterating\n"
    "yields the response chunks. Nothing is published before the first\n"
    "``send`` (or ``finish_sending``). ``into_split()`` gives a sink and a\n"
    "stream for two threads.";

constexpr const char* kServeDoc =
    "serve($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve `service` with a synchronous handler called as\n"
    "``handler(req: bytes) -> bytes``. Returns a `ServeHandle`, a context\n"
    "manager whose ``close()`` unregisters the service; handlers already\n"
    "running continue to completion.\n"
    "\n"
    "`handler_timeout_ms` caps the wait for the handler, 60 000 ms by\n"
    "default; a handler past the cap surfaces to the caller as status\n"
    "Internal with the time-limit message. 0 disables the cap, which is not\n"
    "recommended: a stuck handler then holds its thread indefinitely.";

constexpr const char* kServeStreamingDoc =
    "serve_streaming($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a server-streaming `service` with a handler called as\n"
    "``handler(req: bytes, sink: ResponseSinkSend) -> None``. Chunks go out\n"
    "through ``sink.send(bytes)``; the terminal frame follows when the\n"
    "handler returns. `handler_timeout_ms` as for `serve`.";

constexpr const char* kServeClientStreamDoc =
    "serve_client_stream($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a client-streaming `service` with a handler called as\n"
    "``handler(stream: RequestStreamRecv) -> bytes``. Iterating `stream`\n"
    "drains the inbound chunks; the returned ``bytes`` are the terminal\n"
    "response. `handler_timeout_ms` as for `serve`.";

constexpr const char* kServeDuplexDoc =
    "serve_duplex($self, service, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve a duplex `service` with a handler called as\n"
    "``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None``.\n"
    "`handler_timeout_ms` as for `serve`.";

constexpr const char* kSetObserverDoc =
    "set_observer($self, observer=None)\n--\n\n"
    "Install (given a callable) or clear (given ``None``) the node's\n"
    "caller-side observer, replacing any previous one. The callable fires once\n"
    "per completed outbound call with an `RpcCallEvent`; exceptions it raises\n"
    "are swallowed and cannot influence the call. Keep it cheap and hand slow\n"
    "work to a queue. Only events with direction \"outbound\" are produced.";

constexpr const char* kMetricsDoc =
    "metrics_snapshot($self)\n--\n\n"
    "Snapshot the per-service RPC metrics registry. Cheap (one pass over a\n"
    "concurrent map) and safe to call on every metrics scrape; the `services`\n"
    "of the result carry the caller-side and server-side counters.";

void add_zura_rpc_class(Registrar& r) {
  r.add_class<PyZuraRpc>("ZuraRpc", [](auto& c) {
    using R = PyZuraRpc;
    c.attr("__doc__") = kZuraRpcDoc;
    c.def(py::init([](py::handle zura) { return zura_rpc_from_mesh(zura); }), py::arg("zura"));
    def_call_methods(c, &unary_call, &streaming_call,
                     {kCallDoc, kCallServiceDoc, kCallStreamingDoc, kCallServiceStreamingDoc});
    c.def("find_service_nodes", &find_service_nodes, py::arg("service"), kFindDoc);
    c.def(
        "call_client_stream",
        [](const R& self, py::handle target, py::handle service, py::handle opts) {
          Opening o = open_args(self, target, service, nullptr, std::nullopt, opts);
          return py::cast(open_client_stream(self.node, self.runtime, *o.target, std::move(o.service),
                                             std::move(o.options)));
        },
        py::arg("target_node_id"), py::arg("service"), py::arg("opts") = py::none(), kCallClientStreamDoc);
    c.def(
        "call_duplex",
        [](const R& self, py::handle target, py::handle service, py::handle opts) {
          Opening o = open_args(self, target, service, nullptr, std::nullopt, opts);
          return py::cast(
              open_duplex(self.node, self.runtime, *o.target, std::move(o.service), std::move(o.options)));
        },
        py::arg("target_node_id"), py::arg("service"), py::arg("opts") = py::none(), kCallDuplexDoc);

    def_serve_methods(c, [](const PyZuraRpc& s) -> const PyZuraRpc& { return s; }, false,
                      {kServeDoc, kServeStreamingDoc, kServeClientStreamDoc, kServeDuplexDoc});
    c.def(
        "set_observer", [](const R& self, py::handle observer) { set_rpc_observer(self.node, self.runtime, observer); },
        py::arg("observer") = py::none(), kSetObserverDoc);
    c.def(
        "metrics_snapshot", [](const R& self) { return rpc_metrics_snapshot(self.node); }, kMetricsDoc);
  });
}

}  // namespace

py::list find_service_nodes(const PyZuraRpc& self, py::handle service_arg) {
  std::string service(to_str(service_arg, "service"));
  auto node = self.node;
  std::vector<uint64_t> ids;
  {
    // The capability index takes its own lock; no other Python thread
    // should stall behind it.
    py::gil_scoped_release unlocked;
    ids = node->find_service_nodes(service);
  }
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = py::int_(ids[i]);
  return out;
}

void register_rpc(Registrar& r) {
  // The call objects reach Python only as results: made first, kept off
  // the module.
  make_call_object_classes(r.module());
  make_handler_stream_classes(r.module());
  add_zura_rpc_class(r);
  add_async_rpc_classes(r);
  add_serve_handle_class(r);
  add_rpc_stream_class(r);
  add_cancellable_class(r);
  add_rpc_observer_classes(r);
  add_rpc_exceptions(r);
}

}  // namespace zav::python
