#include "rpc_async_streams.h"

#include <exception>
#include <string_view>
#include <type_traits>
#include <variant>

#include "convert.h"
#include "exceptions.h"
#include "rpc_async_step.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "rt/select.h"

namespace zav::python {

using zura::RpcError;

namespace {

constexpr const char* kDuplexBusy = "duplex call busy \xe2\x80\x94 split during in-flight call";

// What a step of a call object ended with.
template <class T>
struct Outcome {
  enum class Kind : uint8_t { Value, End, Error, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> value;
  std::optional<RpcError> error;

  static Outcome closed() { return Outcome{}; }
  static Outcome end() { return Outcome{Kind::End, std::nullopt, std::nullopt}; }
  static Outcome of(T v) { return Outcome{Kind::Value, std::move(v), std::nullopt}; }
  static Outcome failed(RpcError e) { return Outcome{Kind::Error, std::nullopt, std::move(e)}; }
};

using Unit = std::monostate;

// The mutex of a slot, held by a step. Letting it go also releases the
// transport when a close came while the step held it. A step unwinding
// from an abort (its awaitable was cancelled) closes the object first, so
// that the steps queued behind it find it closed instead of starting on a
// cancelled call.
template <class Raw>
class SlotLock {
 public:
  SlotLock(std::shared_ptr<AsyncSlot<Raw>> slot, rt::MutexGuard guard)
      : slot_(std::move(slot)), guard_(std::move(guard)), unwinding_(std::uncaught_exceptions()) {}
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  ~SlotLock() {
    if (std::uncaught_exceptions() > unwinding_) {
      slot_->closed.store(true, std::memory_order_release);
      slot_->release();
    }
    guard_.unlock();
    slot_->honour_close();
  }

 private:
  std::shared_ptr<AsyncSlot<Raw>> slot_;
  rt::MutexGuard guard_;
  int unwinding_;
};

// Under the mutex: the wait a close interrupts, prepared before the latch
// is read so that a close in between is seen; nothing when the object is
// closed (its transport then released) or its transport gone.
template <class Raw>
std::optional<rt::Notified> usable(AsyncSlot<Raw>& slot) {
  rt::Notified closing = slot.closing.prepare();
  if (slot.closed.load(std::memory_order_acquire)) {
    slot.release();
    return std::nullopt;
  }
  if (!slot.transport) return std::nullopt;
  return closing;
}

// ---- the steps, run on the shared runtime ----

// The next response item of a stream (an RpcStream, a DuplexCallRaw or a
// DuplexStream): a chunk leaves the transport in place; the end or an
// error releases it.
template <class Raw>
rt::Task<Outcome<base::Bytes>> pull(std::shared_ptr<AsyncSlot<Raw>> slot) {
  SlotLock<Raw> lock(slot, co_await slot->mu.lock());
  auto closing = usable(*slot);
  if (!closing) co_return Outcome<base::Bytes>::closed();
  auto item = co_await rt::until_notified(std::move(*closing), slot->transport->next());
  if (!item) {
    slot->release();
    co_return Outcome<base::Bytes>::closed();
  }
  auto& r = *item;
  if (!r) {
    slot->release();
    co_return Outcome<base::Bytes>::end();
  }
  if (!*r) {
    slot->release();
    co_return Outcome<base::Bytes>::failed(std::move(r->error()));
  }
  co_return Outcome<base::Bytes>::of(std::move(**r));
}

// One request body. A failed send ends the call, a duplex send after the
// end of the upload included: releasing it cancels the call at the server
// unless its stream had completed.
template <class Raw>
rt::Task<Outcome<Unit>> send(std::shared_ptr<AsyncSlot<Raw>> slot, base::Bytes body) {
  SlotLock<Raw> lock(slot, co_await slot->mu.lock());
  auto closing = usable(*slot);
  if (!closing) co_return Outcome<Unit>::closed();
  auto sent = co_await rt::until_notified(std::move(*closing), slot->transport->send(std::move(body)));
  if (!sent) {
    slot->release();
    co_return Outcome<Unit>::closed();
  }
  if (!*sent) {
    slot->release();
    co_return Outcome<Unit>::failed(std::move(sent->error()));
  }
  co_return Outcome<Unit>::of(Unit{});
}

// The end of the upload that consumes the call (a client-stream call's
// `finish`, a sink's `finish`): the transport leaves the slot and the
// object is closed whatever the outcome. A close meanwhile abandons it.
template <class T, class Raw, class Op>
rt::Task<Outcome<T>> consuming_finish(std::shared_ptr<AsyncSlot<Raw>> slot, Op op) {
  SlotLock<Raw> lock(slot, co_await slot->mu.lock());
  auto closing = usable(*slot);
  if (!closing) co_return Outcome<T>::closed();
  Raw raw = std::move(*slot->transport);
  slot->closed.store(true, std::memory_order_release);
  slot->release();
  auto r = co_await rt::until_notified(std::move(*closing), op(raw));
  if (!r) co_return Outcome<T>::closed();
  if (!*r) co_return Outcome<T>::failed(std::move(r->error()));
  if constexpr (std::is_same_v<T, Unit>) {
    co_return Outcome<T>::of(Unit{});
  } else {
    co_return Outcome<T>::of(std::move(**r));
  }
}

// A duplex call's end of upload: the call stays for reading whatever the
// outcome, unless a close abandons it.
rt::Task<Outcome<Unit>> finish_sending(std::shared_ptr<AsyncSlot<zura::DuplexCallRaw>> slot) {
  SlotLock<zura::DuplexCallRaw> lock(slot, co_await slot->mu.lock());
  auto closing = usable(*slot);
  if (!closing) co_return Outcome<Unit>::closed();
  auto r = co_await rt::until_notified(std::move(*closing), slot->transport->finish_sending());
  if (!r) {
    slot->release();
    co_return Outcome<Unit>::closed();
  }
  if (!*r) co_return Outcome<Unit>::failed(std::move(r->error()));
  co_return Outcome<Unit>::of(Unit{});
}

// ---- results as Python sees them (lock held) ----

[[noreturn]] void raise_stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

py::object chunk_or_stop(Outcome<base::Bytes> out) {
  switch (out.kind) {
    case Outcome<base::Bytes>::Kind::Value: return to_py_bytes(*out.value);
    case Outcome<base::Bytes>::Kind::Error: raise_rpc_error(*out.error);
    case Outcome<base::Bytes>::Kind::End:
    case Outcome<base::Bytes>::Kind::Closed: break;
  }
  raise_stop_async_iteration();
}

auto none_or_raise(const char* closed_text) {
  return [closed_text](Outcome<Unit> out) -> py::object {
    switch (out.kind) {
      case Outcome<Unit>::Kind::Value: return py::none();
      case Outcome<Unit>::Kind::Error: raise_rpc_error(*out.error);
      case Outcome<Unit>::Kind::End:
      case Outcome<Unit>::Kind::Closed: break;
    }
    raise_rpc_base(closed_text);
  };
}

py::object bytes_or_raise(Outcome<base::Bytes> out) {
  switch (out.kind) {
    case Outcome<base::Bytes>::Kind::Value: return to_py_bytes(*out.value);
    case Outcome<base::Bytes>::Kind::Error: raise_rpc_error(*out.error);
    case Outcome<base::Bytes>::Kind::End:
    case Outcome<base::Bytes>::Kind::Closed: break;
  }
  raise_rpc_base(kClientStreamClosed);
}

// ---- the Python methods ----

template <class Raw>
py::object anext(const std::shared_ptr<AsyncSlot<Raw>>& slot, const AsyncCallRef& call) {
  return call_step(call.node, call.token, call.close_call, pull<Raw>(slot), &chunk_or_stop);
}

template <class Obj>
py::object send_method(const Obj& self, py::handle body_arg, const char* closed_text) {
  using Raw = typename decltype(self.slot)::element_type::raw_type;
  std::string_view view = to_bytes(body_arg, "body");
  return call_step(self.call.node, self.call.token, self.call.close_call,
                   send<Raw>(self.slot, base::Bytes::copy_from(view)), none_or_raise(closed_text));
}

template <class Slot>
py::object aclose(const Slot& slot) {
  slot->close();
  return resolved_none();
}

// ---- docstrings ----

constexpr const char* kGrantDoc =
    "grant($self, n)\n--\n\n"
    "Grant `n` additional flow-control credits to the server's\n"
    "pump. No-op if the call didn't set `stream_window_initial`.\n"
    "Sync \xe2\x80\x94 never waits, and reaches the server also while a pull\n"
    "is in flight.";

constexpr const char* kStreamFlowDoc =
    "flow_controlled($self)\n--\n\n"
    "`True` if the call set `stream_window_initial`, until the\n"
    "stream ended or was closed. Sync; also answers while a pull\n"
    "is in flight.";

constexpr const char* kStreamCloseDoc =
    "close($self)\n--\n\n"
    "Close the stream; emits CANCEL to the server (best-effort).\n"
    "Idempotent. Sync \xe2\x80\x94 never waits: a pull in flight is woken and\n"
    "ends with `StopAsyncIteration`, and the stream is released\n"
    "with it.";

constexpr const char* kStreamAcloseDoc =
    "aclose($self)\n--\n\n"
    "Async alias for :meth:`close` so users can write\n"
    "``await stream.aclose()`` for consistency with other\n"
    "async iterator types.";

constexpr const char* kClientSendDoc =
    "send($self, body)\n--\n\n"
    "Async push of one body chunk. Awaits the initial REQUEST\n"
    "publish (first call) or one upload credit (subsequent\n"
    "calls under flow control). Asyncio task-cancel mid-await\n"
    "fires the substrate cancel-token, terminating the call.";

constexpr const char* kClientFinishDoc =
    "finish($self)\n--\n\n"
    "Async REQUEST_END + terminal-response drain. Consumes the\n"
    "call \xe2\x80\x94 subsequent send/finish raise ``RpcError``.";

constexpr const char* kClientCallIdDoc =
    "call_id($self)\n--\n\n"
    "Server-assigned `call_id` for diagnostics / trace correlation.";

constexpr const char* kUploadFlowDoc =
    "flow_controlled($self)\n--\n\n"
    "``True`` if the call was opened with a non-``None``\n"
    "``request_window_initial``.";

constexpr const char* kClientCloseDoc =
    "close($self)\n--\n\n"
    "Close without finishing. Fires CANCEL via the SDK's Drop\n"
    "if the initial REQUEST has already flown. Idempotent.\n"
    "A step in flight is woken and raises ``RpcError``.";

constexpr const char* kAliasDoc =
    "aclose($self)\n--\n\n"
    "Async alias for :meth:`close`.";

constexpr const char* kDuplexSendDoc =
    "send($self, body)\n--\n\n"
    "Async push of one body chunk to the server.";

constexpr const char* kFinishSendingDoc =
    "finish_sending($self)\n--\n\n"
    "Async upload-direction REQUEST_END. The response side stays\n"
    "open for subsequent `__anext__` pulls.";

constexpr const char* kIntoSplitDoc =
    "into_split($self)\n--\n\n"
    "Split into independent send + receive halves. After split,\n"
    "the original ``AsyncDuplexCall`` is consumed \xe2\x80\x94 subsequent\n"
    "send / finish_sending / __anext__ raise ``RpcError``.";

constexpr const char* kDuplexCallIdDoc =
    "call_id($self)\n--\n\n"
    "Server-assigned `call_id`.";

constexpr const char* kDuplexCloseDoc =
    "close($self)\n--\n\n"
    "Close the call. Fires CANCEL via the SDK's Drop. Idempotent.";

constexpr const char* kSinkFinishDoc =
    "finish($self)\n--\n\n"
    "Close the upload direction (emit REQUEST_END). Consumes\n"
    "the sink \xe2\x80\x94 subsequent ``send`` raises ``RpcError``.";

template <class Obj, class Cls>
void add_aiter(Cls& c) {
  c.def("__aiter__", [](py::object self) { return self; }, "__aiter__($self)\n--\n\n");
  c.def(
      "__anext__", [](const Obj& self) { return anext(self.slot, self.call); }, "__anext__($self)\n--\n\n");
}

}  // namespace

PyAsyncRpcStream::PyAsyncRpcStream(zura::RpcStream stream, AsyncCallRef c)
    : call(std::move(c)), control(stream.control()), flow_controlled(stream.flow_controlled()) {
  slot = std::make_shared<AsyncSlot<zura::RpcStream>>(std::move(stream));
  call.close_call = closing_all(slot);
}

PyAsyncRpcStream::~PyAsyncRpcStream() {
  slot.reset();
  release_unlocked(call.node);
}

template <class Raw>
PyAsyncSending<Raw>::~PyAsyncSending() {
  slot.reset();
  release_unlocked(call.node);
}

PyAsyncDuplexStream::~PyAsyncDuplexStream() {
  slot.reset();
  release_unlocked(call.node);
}

template struct PyAsyncSending<zura::ClientStreamCallRaw>;
template struct PyAsyncSending<zura::DuplexCallRaw>;
template struct PyAsyncSending<zura::DuplexSink>;

void add_async_call_object_classes(Registrar& r) {
  r.add_class<PyAsyncRpcStream>("AsyncRpcStream", [](auto& c) {
    using Obj = PyAsyncRpcStream;
    add_aiter<Obj>(c);
    c.def(
        "grant",
        [](const Obj& self, py::handle n_arg) {
          const auto n = to_int<uint32_t>(n_arg, "n");
          if (n != 0 && self.flow_controlled && self.control && self.slot->alive()) self.control->publish_grant(n);
        },
        py::arg("n"), kGrantDoc);
    c.def(
        "flow_controlled", [](const Obj& self) { return self.flow_controlled && self.slot->alive(); },
        kStreamFlowDoc);
    c.def(
        "close", [](const Obj& self) { self.slot->close(); }, kStreamCloseDoc);
    c.def(
        "aclose", [](const Obj& self) { return aclose(self.slot); }, kStreamAcloseDoc);
  });

  r.add_class<PyAsyncClientStreamCall>("AsyncClientStreamCall", [](auto& c) {
    using Obj = PyAsyncClientStreamCall;
    c.def(
        "send", [](const Obj& self, py::handle body) { return send_method(self, body, kClientStreamClosed); },
        py::arg("body"), kClientSendDoc);
    c.def(
        "finish",
        [](const Obj& self) {
          return call_step(self.call.node, self.call.token, self.call.close_call,
                           consuming_finish<base::Bytes>(
                               self.slot, [](zura::ClientStreamCallRaw& raw) { return raw.finish(); }),
                           &bytes_or_raise);
        },
        kClientFinishDoc);
    c.def("call_id", [](const Obj& self) { return self.call_id; }, kClientCallIdDoc);
    c.def("flow_controlled", [](const Obj& self) { return self.flow_controlled; }, kUploadFlowDoc);
    c.def(
        "close", [](const Obj& self) { self.slot->close(); }, kClientCloseDoc);
    c.def(
        "aclose", [](const Obj& self) { return aclose(self.slot); }, kAliasDoc);
  });

  r.add_class<PyAsyncDuplexCall>("AsyncDuplexCall", [](auto& c) {
    using Obj = PyAsyncDuplexCall;
    c.def(
        "send", [](const Obj& self, py::handle body) { return send_method(self, body, kDuplexCallClosed); },
        py::arg("body"), kDuplexSendDoc);
    c.def(
        "finish_sending",
        [](const Obj& self) {
          return call_step(self.call.node, self.call.token, self.call.close_call, finish_sending(self.slot),
                           none_or_raise(kDuplexCallClosed));
        },
        kFinishSendingDoc);
    add_aiter<Obj>(c);
    c.def(
        "into_split",
        [](const Obj& self) {
          auto& slot = *self.slot;
          auto lock = slot.mu.try_lock();
          if (!lock) raise_rpc_base(kDuplexBusy);
          // A close that came while a step held the call ends it here too.
          if (slot.closed.load(std::memory_order_acquire)) {
            slot.release();
            raise_rpc_base(kDuplexCallClosed);
          }
          if (!slot.transport) raise_rpc_base(kDuplexCallClosed);
          zura::DuplexCallRaw raw = std::move(*slot.transport);
          slot.closed.store(true, std::memory_order_release);
          slot.release();
          lock.reset();
          auto [sink, stream] = std::move(raw).split();
          PyAsyncDuplexSink sink_half(std::move(sink), self.call, self.call_id, self.flow_controlled);
          PyAsyncDuplexStream stream_half(std::move(stream), self.call, self.call_id);
          // Cancelling a step of either half cancels the whole call: both
          // let go of it, so that CANCEL goes out.
          sink_half.call.close_call = stream_half.call.close_call = closing_all(sink_half.slot, stream_half.slot);
          py::object py_sink = py::cast(std::move(sink_half));
          py::object py_stream = py::cast(std::move(stream_half));
          return py::make_tuple(py_sink, py_stream);
        },
        kIntoSplitDoc);
    c.def("call_id", [](const Obj& self) { return self.call_id; }, kDuplexCallIdDoc);
    c.def("flow_controlled", [](const Obj& self) { return self.flow_controlled; }, kUploadFlowDoc);
    c.def(
        "close", [](const Obj& self) { self.slot->close(); }, kDuplexCloseDoc);
    c.def(
        "aclose", [](const Obj& self) { return aclose(self.slot); }, kAliasDoc);
  });

  r.add_class<PyAsyncDuplexSink>("AsyncDuplexSink", [](auto& c) {
    using Obj = PyAsyncDuplexSink;
    c.def(
        "send", [](const Obj& self, py::handle body) { return send_method(self, body, kDuplexSinkClosed); },
        py::arg("body"), "send($self, body)\n--\n\n");
    c.def(
        "finish",
        [](const Obj& self) {
          return call_step(
              self.call.node, self.call.token, self.call.close_call,
              consuming_finish<Unit>(self.slot, [](zura::DuplexSink& sink) { return sink.finish_sending(); }),
              none_or_raise(kDuplexSinkClosed));
        },
        kSinkFinishDoc);
    c.def("call_id", [](const Obj& self) { return self.call_id; }, "call_id($self)\n--\n\n");
    c.def("flow_controlled", [](const Obj& self) { return self.flow_controlled; }, "flow_controlled($self)\n--\n\n");
    c.def(
        "close", [](const Obj& self) { self.slot->close(); }, "close($self)\n--\n\n");
    c.def(
        "aclose", [](const Obj& self) { return aclose(self.slot); }, "aclose($self)\n--\n\n");
  });

  r.add_class<PyAsyncDuplexStream>("AsyncDuplexStream", [](auto& c) {
    using Obj = PyAsyncDuplexStream;
    add_aiter<Obj>(c);
    c.def("call_id", [](const Obj& self) { return self.call_id; }, "call_id($self)\n--\n\n");
    c.def(
        "close", [](const Obj& self) { self.slot->close(); }, "close($self)\n--\n\n");
    c.def(
        "aclose", [](const Obj& self) { return aclose(self.slot); }, "aclose($self)\n--\n\n");
  });
}

template <class Obj>
std::optional<bool> busy_if(py::handle obj) {
  if (!py::isinstance<Obj>(obj)) return std::nullopt;
  return !obj.cast<Obj&>().slot->mu.try_lock().has_value();
}

bool async_call_busy(py::handle obj) {
  for (auto probe : {&busy_if<PyAsyncRpcStream>, &busy_if<PyAsyncClientStreamCall>, &busy_if<PyAsyncDuplexCall>,
                     &busy_if<PyAsyncDuplexSink>, &busy_if<PyAsyncDuplexStream>}) {
    if (auto busy = probe(obj)) return *busy;
  }
  raise_not_instance(obj, "AsyncRpcStream", "obj");
}

}  // namespace zav::python
