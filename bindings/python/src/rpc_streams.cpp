#include "rpc_streams.h"

#include <utility>
#include <variant>

#include "convert.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "zura/node/zura_node.h"

namespace zav::python {

using zura::RpcError;

namespace {

constexpr const char* kStreamClosed = "stream already closed";
constexpr const char* kDuplexStreamClosed = "duplex stream already closed";
constexpr const char* kSendAborted = "send aborted by close()";

// ---- the blocking steps, run on the mesh's runtime ----

// One item of a response stream as the step saw it.
struct NextOutcome {
  enum class Kind : uint8_t { Chunk, End, Error, Closed } kind = Kind::Closed;
  base::Bytes chunk;
  std::optional<RpcError> error;
};

// Takes the call (or stream) out, waits for its next item and puts it back
// after a chunk; the end or an error lets it go. A close while waiting
// lets it go too. `Raw` has `next()` yielding an optional result.
template <class Raw>
rt::Task<NextOutcome> next_step(std::shared_ptr<CallSlot<Raw>> slot) {
  auto taken = slot->take();
  if (!taken.call) co_return NextOutcome{};
  auto item = co_await unless_closed(std::move(taken.closing), taken.call->next());
  if (!item) co_return NextOutcome{};  // closed meanwhile: the call goes with this frame
  auto& r = *item;
  if (!r) {
    slot->mark_done();
    co_return NextOutcome{NextOutcome::Kind::End, {}, std::nullopt};
  }
  if (!*r) {
    slot->mark_done();
    co_return NextOutcome{NextOutcome::Kind::Error, {}, std::move(r->error())};
  }
  base::Bytes chunk = std::move(**r);
  slot->put_back(std::move(*taken.call));
  co_return NextOutcome{NextOutcome::Kind::Chunk, std::move(chunk), std::nullopt};
}

template <class Raw>
py::bytes next_blocking(const std::shared_ptr<CallSlot<Raw>>& slot, const std::shared_ptr<GuardedRuntime>& runtime,
                        const char* closed_text) {
  auto keep_slot = slot;
  auto keep_runtime = runtime;
  NextOutcome out = wait_unlocked(keep_runtime->get(), next_step<Raw>(keep_slot));
  switch (out.kind) {
    case NextOutcome::Kind::Chunk: return to_py_bytes(out.chunk);
    case NextOutcome::Kind::End: throw py::stop_iteration();
    case NextOutcome::Kind::Error: raise_rpc_error(*out.error);
    case NextOutcome::Kind::Closed: break;
  }
  raise_rpc_base(closed_text);
}

struct SendOutcome {
  enum class Kind : uint8_t { Sent, Failed, Aborted, Closed } kind = Kind::Closed;
  std::optional<RpcError> error;
};

// The send with close interrupt: the call's send raced against a close.
// A failed send lets the call go, a duplex send after the end of the
// upload included: the call is released with this frame, which cancels it
// at the server unless its stream had completed.
template <class Raw>
rt::Task<SendOutcome> send_step(std::shared_ptr<CallSlot<Raw>> slot, base::Bytes body) {
  auto taken = slot->take();
  if (!taken.call) co_return SendOutcome{};
  auto sent = co_await unless_closed(std::move(taken.closing), taken.call->send(std::move(body)));
  if (!sent) co_return SendOutcome{SendOutcome::Kind::Aborted, std::nullopt};
  if (!*sent) {
    slot->mark_done();
    co_return SendOutcome{SendOutcome::Kind::Failed, std::move(sent->error())};
  }
  slot->put_back(std::move(*taken.call));
  co_return SendOutcome{SendOutcome::Kind::Sent, std::nullopt};
}

template <class Raw>
void send_blocking(PySendingCall<Raw>& self, py::handle body_arg, const char* closed_text) {
  std::string_view view = to_bytes(body_arg, "body");
  base::Bytes body = base::Bytes::copy_from(view);
  auto slot = self.slot;
  auto runtime = self.runtime;
  SendOutcome out = wait_unlocked(runtime->get(), send_step<Raw>(slot, std::move(body)));
  switch (out.kind) {
    case SendOutcome::Kind::Sent: return;
    case SendOutcome::Kind::Failed: raise_rpc_error(*out.error);
    case SendOutcome::Kind::Aborted: raise_rpc_base(kSendAborted);
    case SendOutcome::Kind::Closed: break;
  }
  raise_rpc_base(closed_text);
}

// The end of an upload that consumes the call: `finish` of a client-stream
// call (yielding the response body) and of a duplex sink.
template <class T>
struct FinishOutcome {
  bool closed = true;
  std::optional<base::Result<T, RpcError>> result;
};

template <class T, class Raw, class Op>
rt::Task<FinishOutcome<T>> consuming_finish_step(std::shared_ptr<CallSlot<Raw>> slot, Op op) {
  auto taken = slot->take();
  if (!taken.call) co_return FinishOutcome<T>{};
  slot->mark_done();
  auto r = co_await unless_closed(std::move(taken.closing), op(*taken.call));
  if (!r) co_return FinishOutcome<T>{};
  co_return FinishOutcome<T>{false, std::move(*r)};
}

// A duplex call's end of upload: the call stays for reading whatever the
// outcome.
rt::Task<FinishOutcome<void>> finish_sending_step(std::shared_ptr<CallSlot<zura::DuplexCallRaw>> slot) {
  auto taken = slot->take();
  if (!taken.call) co_return FinishOutcome<void>{};
  auto r = co_await unless_closed(std::move(taken.closing), taken.call->finish_sending());
  if (!r) co_return FinishOutcome<void>{};
  slot->put_back(std::move(*taken.call));
  co_return FinishOutcome<void>{false, std::move(*r)};
}

template <class T>
T finished_or_raise(FinishOutcome<T> out, const char* closed_text) {
  if (out.closed) raise_rpc_base(closed_text);
  if (!*out.result) raise_rpc_error(out.result->error());
  if constexpr (!std::is_void_v<T>) return std::move(**out.result);
}

// ---- openers ----

template <class T>
T opened_or_raise(base::Result<T, RpcError> r) {
  if (!r) raise_rpc_error(r.error());
  return std::move(*r);
}

rt::Task<base::Result<zura::RpcStream, RpcError>> stream_task(std::shared_ptr<zura::ZuraNode> node,
                                                              std::optional<uint64_t> target, std::string service,
                                                              base::Bytes body, zura::CallOptions options) {
  if (target) {
    co_return co_await zura::ZuraNode::call_streaming(std::move(node), *target, std::move(service), std::move(body),
                                                      std::move(options));
  }
  co_return co_await zura::ZuraNode::call_service_streaming(std::move(node), std::move(service), std::move(body),
                                                            std::move(options));
}

// ---- docstrings ----

constexpr const char* kRpcStreamDoc =
    "Response stream of a server-streaming call, from `ZuraRpc.call_streaming` or\n"
    "`ZuraRpc.call_service_streaming`.\n"
    "\n"
    "Iterate it: each step waits, with the interpreter lock released, for the next\n"
    "chunk and returns it as `bytes`; the end of the stream raises `StopIteration`,\n"
    "and a server's error status the mapped `RpcError`. Dropping it or `close()`\n"
    "sends CANCEL to the server.";

constexpr const char* kClientStreamCallDoc =
    "Open client-streaming call. Push chunks via ``send(bytes)``,\n"
    "then ``finish()`` to await the terminal response. ``close()``\n"
    "fires CANCEL via the SDK's Drop if finish wasn't reached.";

constexpr const char* kDuplexCallDoc =
    "A duplex call from `ZuraRpc.call_duplex`: ``send(bytes)`` pushes request\n"
    "chunks, ``finish_sending()`` ends the upload, and iterating yields the response\n"
    "chunks as `bytes`. One operation holds the call at a time; to send and receive\n"
    "from two threads, ``into_split()`` it into a `DuplexSink` and a `DuplexStream`.";

constexpr const char* kDuplexSinkDoc = "The send half of a `DuplexCall` after ``into_split()``.";

constexpr const char* kDuplexStreamDoc =
    "The receive half of a `DuplexCall` after ``into_split()``: iterate it for the\n"
    "response chunks.";

constexpr const char* kClientSendDoc =
    "send($self, body)\n--\n\n"
    "Push one request chunk (``bytes``). The first chunk travels in the initial\n"
    "REQUEST, later ones as REQUEST_CHUNK frames. Blocks until the chunk is\n"
    "accepted; on a flow-controlled call, until one upload credit is there.\n"
    "A concurrent ``close()`` interrupts the wait: ``send`` then raises\n"
    "`RpcError` \"send aborted by close()\" instead of waiting for ever on a\n"
    "credit grant that will never arrive.";

constexpr const char* kCallIdDoc =
    "call_id($self)\n--\n\n"
    "The call's id, chosen by this node when the call was opened; for\n"
    "diagnostics and trace correlation.";

constexpr const char* kUploadFlowDoc =
    "flow_controlled($self)\n--\n\n"
    "``True`` if the call was opened with a non-``None``\n"
    "``request_window_initial``.";

template <class Obj, class Cls>
void add_context_manager(Cls& c) {
  c.def("__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\n");
  c.def(
      "__exit__",
      [](Obj& self, py::handle, py::handle, py::handle) {
        self.slot->close();
        return false;
      },
      py::arg("_exc_type"), py::arg("_exc_value"), py::arg("_traceback"),
      "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");
}

template <class Obj, class Cls>
void add_ids(Cls& c, const char* call_id_doc = kCallIdDoc, const char* flow_doc = kUploadFlowDoc) {
  c.def("call_id", [](const Obj& self) { return self.call_id; }, call_id_doc);
  c.def("flow_controlled", [](const Obj& self) { return self.flow_controlled; }, flow_doc);
}

// A class kept off the module: made once, then cached.
template <class T, class Define>
void hidden_class(py::module_& m, const char* name, Define&& define) {
  if (detail::cached_class(typeid(T))) return;
  add_class_to<T>(m, name, std::forward<Define>(define));
  py::delattr(m, name);
}

}  // namespace

PyRpcStream::PyRpcStream(zura::RpcStream stream, std::shared_ptr<GuardedRuntime> rt)
    : runtime(std::move(rt)), control(stream.control()), flow_controlled(stream.flow_controlled()) {
  slot = std::make_shared<CallSlot<zura::RpcStream>>(std::move(stream));
}

PyRpcStream::~PyRpcStream() {
  slot.reset();
  release_unlocked(runtime);
}

template <class Raw>
PySendingCall<Raw>::~PySendingCall() {
  slot.reset();
  release_unlocked(runtime);
}

PyDuplexStream::PyDuplexStream(zura::DuplexStream stream, std::shared_ptr<GuardedRuntime> rt, uint64_t id)
    : slot(std::make_shared<CallSlot<zura::DuplexStream>>(std::move(stream))), runtime(std::move(rt)), call_id(id) {}

PyDuplexStream::~PyDuplexStream() {
  slot.reset();
  release_unlocked(runtime);
}

PyRpcStream open_rpc_stream(const std::shared_ptr<zura::ZuraNode>& node, const std::shared_ptr<GuardedRuntime>& runtime,
                            std::optional<uint64_t> target, std::string service, base::Bytes request,
                            zura::CallOptions options) {
  auto keep_node = node;
  auto keep_runtime = runtime;
  auto r = wait_unlocked(keep_runtime->get(),
                         stream_task(keep_node, target, std::move(service), std::move(request), std::move(options)));
  return PyRpcStream(opened_or_raise(std::move(r)), keep_runtime);
}

PyClientStreamCall open_client_stream(const std::shared_ptr<zura::ZuraNode>& node,
                                      const std::shared_ptr<GuardedRuntime>& runtime, uint64_t target,
                                      std::string service, zura::CallOptions options) {
  auto keep_node = node;
  auto keep_runtime = runtime;
  auto r = wait_unlocked(keep_runtime->get(),
                         zura::ZuraNode::call_client_stream(keep_node, target, std::move(service), std::move(options)));
  zura::ClientStreamCallRaw call = opened_or_raise(std::move(r));
  const uint64_t id = call.call_id();
  const bool fc = call.flow_controlled();
  return PyClientStreamCall(std::move(call), keep_runtime, id, fc);
}

PyDuplexCall open_duplex(const std::shared_ptr<zura::ZuraNode>& node, const std::shared_ptr<GuardedRuntime>& runtime,
                         uint64_t target, std::string service, zura::CallOptions options) {
  auto keep_node = node;
  auto keep_runtime = runtime;
  auto r = wait_unlocked(keep_runtime->get(),
                         zura::ZuraNode::call_duplex(keep_node, target, std::move(service), std::move(options)));
  zura::DuplexCallRaw call = opened_or_raise(std::move(r));
  const uint64_t id = call.call_id();
  const bool fc = call.flow_controlled();
  return PyDuplexCall(std::move(call), keep_runtime, id, fc);
}

void add_rpc_stream_class(Registrar& r) {
  r.add_class<PyRpcStream>("RpcStream", [](auto& c) {
    c.attr("__doc__") = kRpcStreamDoc;
    c.def(
        "grant",
        [](const PyRpcStream& self, py::handle n_arg) {
          const auto n = to_int<uint32_t>(n_arg, "n");
          if (n != 0 && self.flow_controlled && self.control && self.slot->alive()) self.control->publish_grant(n);
        },
        py::arg("n"),
        "grant($self, n)\n--\n\n"
        "Grant `n` additional flow-control credits to the server's\n"
        "pump. No-op if the call didn't set `stream_window_initial`.");
    c.def(
        "flow_controlled", [](const PyRpcStream& self) { return self.flow_controlled && self.slot->alive(); },
        "flow_controlled($self)\n--\n\n`True` if the call set `stream_window_initial`.");
    c.def(
        "close", [](const PyRpcStream& self) { self.slot->close(); },
        "close($self)\n--\n\n"
        "Close the stream; emits CANCEL to the server (best-effort).\n"
        "Idempotent.");
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [](const PyRpcStream& self) { return next_blocking(self.slot, self.runtime, kStreamClosed); });
  });
}

void make_call_object_classes(py::module_& m) {
  hidden_class<PyClientStreamCall>(m, "ClientStreamCall", [](auto& c) {
    using Obj = PyClientStreamCall;
    c.attr("__doc__") = kClientStreamCallDoc;
    c.def(
        "send", [](Obj& self, py::handle body) { send_blocking(self, body, kClientStreamClosed); }, py::arg("body"),
        kClientSendDoc);
    c.def(
        "finish",
        [](Obj& self) {
          auto slot = self.slot;
          auto runtime = self.runtime;
          auto out = wait_unlocked(runtime->get(),
                                   consuming_finish_step<base::Bytes>(
                                       slot, [](zura::ClientStreamCallRaw& call) { return call.finish(); }));
          return to_py_bytes(finished_or_raise(std::move(out), kClientStreamClosed));
        },
        "finish($self)\n--\n\n"
        "Close the upload direction (emit REQUEST_END) and await\n"
        "the server's terminal response. Consumes the call.");
    add_ids<Obj>(c);
    c.def(
        "close", [](Obj& self) { self.slot->close(); },
        "close($self)\n--\n\n"
        "Close without finishing. Fires CANCEL via the SDK's Drop\n"
        "if the initial REQUEST has already flown. Idempotent.\n"
        "Concurrent in-flight ``send()`` waiting on credit is\n"
        "interrupted via the close-notify.");
    add_context_manager<Obj>(c);
  });

  hidden_class<PyDuplexSink>(m, "DuplexSink", [](auto& c) {
    using Obj = PyDuplexSink;
    c.attr("__doc__") = kDuplexSinkDoc;
    c.def(
        "send", [](Obj& self, py::handle body) { send_blocking(self, body, kDuplexSinkClosed); }, py::arg("body"),
        "send($self, body)\n--\n\n"
        "Push one request chunk (``bytes``) to the server. As on\n"
        "`DuplexCall.send`, a concurrent ``close()`` interrupts the wait.");
    c.def(
        "finish",
        [](Obj& self) {
          auto slot = self.slot;
          auto runtime = self.runtime;
          auto out = wait_unlocked(
              runtime->get(),
              consuming_finish_step<void>(slot, [](zura::DuplexSink& sink) { return sink.finish_sending(); }));
          finished_or_raise(std::move(out), kDuplexSinkClosed);
        },
        "finish($self)\n--\n\n"
        "Close the upload direction (REQUEST_END) and consume the sink;\n"
        "a later ``send`` raises. Responses are still read from the\n"
        "`DuplexStream`.");
    add_ids<Obj>(c, "call_id($self)\n--\n\n", "flow_controlled($self)\n--\n\n");
    c.def("close", [](Obj& self) { self.slot->close(); }, "close($self)\n--\n\n");
    add_context_manager<Obj>(c);
  });

  hidden_class<PyDuplexStream>(m, "DuplexStream", [](auto& c) {
    using Obj = PyDuplexStream;
    c.attr("__doc__") = kDuplexStreamDoc;
    c.def("call_id", [](const Obj& self) { return self.call_id; }, kCallIdDoc);
    c.def("close", [](Obj& self) { self.slot->close(); }, "close($self)\n--\n\n");
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [](const Obj& self) { return next_blocking(self.slot, self.runtime, kDuplexStreamClosed); });
  });

  hidden_class<PyDuplexCall>(m, "DuplexCall", [](auto& c) {
    using Obj = PyDuplexCall;
    c.attr("__doc__") = kDuplexCallDoc;
    c.def(
        "send", [](Obj& self, py::handle body) { send_blocking(self, body, kDuplexCallClosed); }, py::arg("body"),
        "send($self, body)\n--\n\n"
        "Push one request chunk (``bytes``). Blocks until the chunk is\n"
        "accepted (on a flow-controlled call, until one request credit\n"
        "is there); a concurrent ``close()`` interrupts the wait.");
    c.def(
        "finish_sending",
        [](Obj& self) {
          auto slot = self.slot;
          auto runtime = self.runtime;
          finished_or_raise(wait_unlocked(runtime->get(), finish_sending_step(slot)), kDuplexCallClosed);
        },
        "finish_sending($self)\n--\n\n"
        "End the upload direction (REQUEST_END); the response direction\n"
        "stays open.");
    c.def(
        "into_split",
        [](Obj& self) {
          auto call = self.slot->take_for_good();
          if (!call) raise_rpc_base(kDuplexCallClosed);
          auto [sink, stream] = std::move(*call).split();
          const bool fc = self.flow_controlled;
          py::object py_sink = py::cast(PyDuplexSink(std::move(sink), self.runtime, self.call_id, fc));
          py::object py_stream = py::cast(PyDuplexStream(std::move(stream), self.runtime, self.call_id));
          return py::make_tuple(py_sink, py_stream);
        },
        "into_split($self)\n--\n\n"
        "Move the two directions into a `DuplexSink` and a `DuplexStream`,\n"
        "which two threads may use at once. The `DuplexCall` is done.");
    add_ids<Obj>(c);
    c.def(
        "close", [](Obj& self) { self.slot->close(); },
        "close($self)\n--\n\n"
        "Close the call; CANCEL goes to the server when the call had\n"
        "started and not completed. Idempotent; interrupts a waiting\n"
        "operation on another thread.");
    add_context_manager<Obj>(c);
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [](const Obj& self) { return next_blocking(self.slot, self.runtime, kDuplexCallClosed); });
  });
}

template struct PySendingCall<zura::ClientStreamCallRaw>;
template struct PySendingCall<zura::DuplexCallRaw>;
template struct PySendingCall<zura::DuplexSink>;

}  // namespace zav::python
