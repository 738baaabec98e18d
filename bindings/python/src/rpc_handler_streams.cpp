#include "rpc_handler_streams.h"

#include "convert.h"
#include "registry.h"
#include "rpc_common.h"
#include "rpc_errors.h"

namespace zav::python {
namespace {

struct ReadOutcome {
  enum class Kind : uint8_t { Chunk, End, Cancelled } kind = Kind::End;
  base::Bytes chunk;
};

// One pull, in turn with other readers of the same call. A stream that
// ended because the caller cancelled (or the upload broke off) reads as
// cancelled, for good, so a handler never takes a cut-off upload for a
// whole one.
rt::Task<ReadOutcome> read_step(std::shared_ptr<RequestStreamCell> cell) {
  auto turn = co_await cell->reading.lock();
  if (cell->cancelled) co_return ReadOutcome{ReadOutcome::Kind::Cancelled, {}};
  if (!cell->stream) co_return ReadOutcome{};
  auto chunk = co_await cell->stream->next();
  if (chunk) co_return ReadOutcome{ReadOutcome::Kind::Chunk, std::move(*chunk)};
  const bool truncated = cell->stream->truncated();
  cell->stream.reset();
  if (truncated || cell->cancellation.is_cancelled()) {
    cell->cancelled = true;
    co_return ReadOutcome{ReadOutcome::Kind::Cancelled, {}};
  }
  co_return ReadOutcome{};
}

constexpr const char* kRequestStreamDoc =
    "Inbound request stream of a client-streaming or duplex handler.\n"
    "\n"
    "Iterate it with ``for chunk in stream:`` or ``next(stream)``; each chunk is\n"
    "`bytes`. Iteration ends with `StopIteration` once the caller has sent its last\n"
    "chunk (REQUEST_END). When the caller cancels the call (CANCEL), or the upload\n"
    "was cut off, `next()` raises `RpcCancelledError` instead, so a partial upload\n"
    "is never mistaken for a complete one. Threads reading at once take turns.\n"
    "\n"
    "The call's context is in the attributes `caller_origin`, `call_id`,\n"
    "`deadline_ns` and `headers`.\n"
    "\n"
    "This is a blocking iterator: `__next__` blocks the calling thread with the\n"
    "interpreter lock released. From asyncio code, drain it through\n"
    "``await asyncio.to_thread(next, stream, None)`` until that returns ``None``.";

constexpr const char* kResponseSinkDoc =
    "Response sink of a server-streaming or duplex handler: emit chunks through\n"
    "``sink.send(bytes)``. It does not block; it returns ``True`` when the chunk\n"
    "was queued and ``False`` when it was dropped or the sink was already torn\n"
    "down (the handler has returned).";

constexpr const char* kSinkSendDoc =
    "send($self, body)\n--\n\n"
    "Emit one response chunk (``bytes``). Never blocks: the chunk goes into the\n"
    "call's bounded queue of 1024 chunks in front of the response pump and\n"
    "``True`` is returned. When the pump waits for the caller's credit and the\n"
    "queue is full, the chunk is dropped, counted in\n"
    "``streaming_chunks_dropped_total``, ``False`` is returned and the call ends\n"
    "with an error status rather than as a complete stream. Pace sends to the\n"
    "caller's credit grants instead of pushing in bursts.";

}  // namespace

void ResponseSinkCell::tear_down() {
  std::optional<zura::RpcResponseSink> gone;
  std::lock_guard lock(mu);
  gone.swap(sink);
}

PyRequestStreamRecv::~PyRequestStreamRecv() {
  cell.reset();
  release_unlocked(runtime);
}

void make_handler_stream_classes(py::module_& m) {
  if (!detail::cached_class(typeid(PyRequestStreamRecv))) {
    add_class_to<PyRequestStreamRecv>(m, "RequestStreamRecv", [](auto& c) {
      using S = PyRequestStreamRecv;
      c.attr("__doc__") = kRequestStreamDoc;
      c.def_property_readonly(
          "caller_origin", [](const S& s) { return s.caller_origin; }, "Caller's peer origin hash.");
      c.def_property_readonly(
          "call_id", [](const S& s) { return s.call_id; }, "Substrate-minted call id (stable for the call lifetime).");
      c.def_property_readonly(
          "deadline_ns", [](const S& s) { return s.deadline_ns; },
          "Caller's declared deadline as Unix-nanos absolute; 0 means\n"
          "no deadline. Handlers MAY observe it to short-circuit\n"
          "slow work past the wire deadline.");
      c.def_property_readonly(
          "headers",
          [](const S& s) {
            py::list out;
            if (s.headers) {
              for (const auto& h : *s.headers) out.append(py::make_tuple(py::str(h.name), to_py_bytes(h.value)));
            }
            return out;
          },
          "Initial-REQUEST headers as a list of (name, bytes) tuples.\n"
          "Names are lowercase per the substrate convention.");
      c.def("__iter__", [](py::object self) { return self; });
      c.def("__next__", [](const S& s) -> py::bytes {
        auto cell = s.cell;
        auto runtime = s.runtime;
        ReadOutcome out = wait_unlocked(runtime->get(), read_step(cell));
        switch (out.kind) {
          case ReadOutcome::Kind::Chunk: return to_py_bytes(out.chunk);
          case ReadOutcome::Kind::Cancelled: raise_rpc_error(zura::RpcError::cancelled());
          case ReadOutcome::Kind::End: break;
        }
        throw py::stop_iteration();
      });
    });
    py::delattr(m, "RequestStreamRecv");
  }
  if (!detail::cached_class(typeid(PyResponseSinkSend))) {
    add_class_to<PyResponseSinkSend>(m, "ResponseSinkSend", [](auto& c) {
      c.attr("__doc__") = kResponseSinkDoc;
      c.def(
          "send",
          [](const PyResponseSinkSend& self, py::handle body_arg) {
            std::string_view body = to_bytes(body_arg, "body");
            std::lock_guard lock(self.cell->mu);
            if (!self.cell->sink) return false;
            return self.cell->sink->try_send(base::Bytes::copy_from(body));
          },
          py::arg("body"), kSinkSendDoc);
    });
    py::delattr(m, "ResponseSinkSend");
  }
}

}  // namespace zav::python
