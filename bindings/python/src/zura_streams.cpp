// Streams of the blocking mesh class.
//
// Opening, closing and reading a stream's counters only touch the node's
// maps, so they keep the interpreter lock. The sends may wait for credit or
// back off for a long time and let the lock go meanwhile, keeping their
// borrow of the mesh; the events are copied out of the Python objects first.
#include "zura_streams.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_quote.h"
#include "bus/blocking.h"
#include "convert.h"
#include "exceptions.h"
#include "rt/runtime.h"
#include "zura/node/publish.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"
#include "zura/transport/stream_state.h"

namespace zav::python {

using zura::Reliability;
using zura::StreamError;

namespace {

[[noreturn]] void raise_type_error(const char* message, const char* argument) {
  PyErr_SetString(PyExc_TypeError, message);
  add_argument_note(argument);
  throw py::error_already_set();
}

base::Bytes byte_string(py::handle item, const char* argument) {
  PyObject* p = item.ptr();
  if (PyBytes_Check(p)) {
    return base::Bytes::copy_from(
        std::string_view(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p))));
  }
  if (PyByteArray_Check(p)) {
    return base::Bytes::copy_from(
        std::string_view(PyByteArray_AS_STRING(p), static_cast<size_t>(PyByteArray_GET_SIZE(p))));
  }
  if (PyUnicode_Check(p)) raise_type_error("Can't convert 'str' to bytes", argument);
  if (!PySequence_Check(p)) raise_not_instance(item, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(p, "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int<uint8_t>(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return base::Bytes(std::move(out));
}

// One of the three sends: the stream and events converted, then the node's
// send run with the lock let go.
void send_events(const PyZavZura& self, py::handle stream_arg, py::handle events_arg,
                 std::optional<py::handle> retries_arg, std::optional<uint32_t> fixed_retries) {
  auto guard = self.borrow();
  const PyZavStream& stream = to_instance<PyZavStream>(stream_arg, "ZavStream", "stream");
  std::vector<base::Bytes> events = to_byte_strings(events_arg, "events");
  std::optional<uint32_t> retries = fixed_retries;
  if (retries_arg) retries = to_int<uint32_t>(*retries_arg, "max_retries");
  std::shared_ptr<zura::ZuraNode> node = self.node();
  std::shared_ptr<rt::Runtime> runtime = self.runtime();
  const zura::StreamHandle handle = stream.stream;
  auto r = retries ? run_unlocked(runtime, node->send_with_retry(handle, std::move(events), *retries))
                   : run_unlocked(runtime, node->send_on_stream(handle, std::move(events)));
  if (!r) raise_instance(stream_error_to_py(StreamError::transport(bus::detail::blocking_error(r.error()).to_string())));
  if (!*r) raise_instance(stream_error_to_py(r->error()));
}

constexpr const char* kZavStreamDoc =
    "Handle to an open stream. Opaque to Python callers.\n"
    "\n"
    "`AsyncZavStream` is the awaitable equivalent, with `send`,\n"
    "`send_with_retry` and `send_blocking` as methods of the handle.";

constexpr const char* kOpenStreamDoc =
    "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n"
    "--\n"
    "\n"
    "Open (or look up) a stream to a connected peer.\n"
    "\n"
    "Args:\n"
    "    peer_node_id: The node id of a connected peer\n"
    "    stream_id: A caller-chosen opaque 64-bit number\n"
    "    reliability: \"fire_and_forget\" (default) or \"reliable\"\n"
    "    window_bytes: The initial send-credit window in bytes (64 KiB when\n"
    "        unset, 0 for unbounded)\n"
    "    fairness_weight: The fair-scheduler quantum multiplier (0 counts as 1)\n"
    "\n"
    "Repeated opens of the same (peer, stream id) are idempotent: the first\n"
    "open wins, and later ones return a handle to the same stream.\n"
    "Nothing is sent to the peer.";

constexpr const char* kSendOnStreamDoc =
    "send_on_stream($self, stream, events)\n"
    "--\n"
    "\n"
    "Send a batch of events on a stream, trying once.\n"
    "\n"
    "Each event is a `bytes` payload. Raises `BackpressureError` when the\n"
    "stream's in-flight window is full (no events were sent; the caller\n"
    "decides whether to drop, retry or buffer), `ValueError` before anything\n"
    "is sent when an event cannot fit one packet (8104 bytes) or the stream's\n"
    "window, `NotConnectedError` when the\n"
    "stream's peer session is gone, and `RuntimeError` on an underlying\n"
    "transport failure. Other Python threads keep running during the send.";

constexpr const char* kSendWithRetryDoc =
    "send_with_retry($self, stream, events, max_retries=8)\n"
    "--\n"
    "\n"
    "Send a batch of events, retrying `BackpressureError`.\n"
    "\n"
    "Backs off exponentially from 5 ms to 200 ms, up to `max_retries`\n"
    "retries, then raises `BackpressureError`. Transport errors and\n"
    "`NotConnectedError` are raised immediately. Other Python threads keep\n"
    "running meanwhile.";

constexpr const char* kSendBlockingDoc =
    "send_blocking($self, stream, events)\n"
    "--\n"
    "\n"
    "Send a batch of events, waiting until the network lets up.\n"
    "\n"
    "Retries backpressure up to 4096 times (about 13 minutes in the worst\n"
    "case); `send_with_retry` gives a tighter bound. An event that no packet\n"
    "or no window of the stream can carry raises `ValueError` at once. The\n"
    "interpreter lock is released for the whole wait, so other Python\n"
    "threads keep running.";

}  // namespace

py::handle omitted() {
  // Created once per process and never released: the methods are defined once.
  static PyObject* const sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return sentinel;
}

OpenStreamArgs open_stream_args(py::handle peer_node_id, py::handle stream_id, py::handle reliability,
                                py::handle window_bytes, py::handle fairness_weight) {
  OpenStreamArgs out;
  out.peer_node_id = to_u64(peer_node_id, "peer_node_id");
  out.stream_id = to_u64(stream_id, "stream_id");
  if (!reliability.is_none()) out.reliability = to_str(reliability, "reliability");
  if (!window_bytes.is(omitted())) out.window_bytes = to_int<uint32_t>(window_bytes, "window_bytes");
  out.fairness_weight = to_int<uint8_t>(fairness_weight, "fairness_weight");
  return out;
}

zura::StreamConfig OpenStreamArgs::config() const {
  return zura::StreamConfig{.window_bytes = window_bytes,
                            .fairness_weight = fairness_weight == 0 ? uint8_t{1} : fairness_weight,
                            .reliability = parse_reliability(reliability),
                            .fair_scheduled = false};
}

void close_stream_of(const zura::ZuraNode& node, uint64_t peer_node_id, uint64_t stream_id) {
  if (auto info = node.sessions->peers.get(peer_node_id); info && info->session) info->session->close_stream(stream_id);
}

py::object stream_stats_of(const zura::ZuraNode& node, uint64_t peer_node_id, uint64_t stream_id) {
  auto stats = node.stream_stats(peer_node_id, stream_id);
  if (!stats) return py::none();
  return py::cast(*stats);
}

std::vector<base::Bytes> to_byte_strings(py::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) raise_type_error("Can't convert 'str' to a list of bytes", argument);
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<base::Bytes> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(byte_string(PySequence_Fast_GET_ITEM(seq.ptr(), i), argument));
  return out;
}

Reliability parse_reliability(std::optional<std::string_view> text) {
  if (!text) return Reliability::FireAndForget;
  if (auto r = zura::parse_reliability(*text)) return *r;
  raise(PyExc_ValueError,
        "unknown reliability mode " + base::quoted_form(*text) + "; expected \"fire_and_forget\" or \"reliable\"");
}

Reliability parse_reliability_cfg(std::string_view text) {
  if (auto r = zura::parse_reliability(text)) return *r;
  raise(exc::ChannelError.get(), "channel: invalid reliability " + base::quoted_form(text));
}

py::object stream_error_to_py(const StreamError& error) {
  switch (error.kind) {
    case StreamError::Kind::Backpressure:
      return make_exception(exc::BackpressureError.get(), "stream would block (queue full)");
    case StreamError::Kind::NotConnected:
      return make_exception(exc::NotConnectedError.get(), "stream not connected");
    case StreamError::Kind::TooLarge:
      return make_exception(PyExc_ValueError, error.text);
    case StreamError::Kind::Transport:
      break;
  }
  return make_exception(PyExc_RuntimeError, "stream transport error: " + error.text);
}

void add_zav_stream_classes(Registrar& r) {
  r.add_class<PyZavStream>("ZavStream", [](auto& c) {
    c.attr("__doc__") = kZavStreamDoc;
    c.def_property_readonly(
        "peer_node_id", [](const PyZavStream& s) { return s.peer_node_id; }, "The peer's node id.");
    c.def_property_readonly(
        "stream_id", [](const PyZavStream& s) { return s.stream_id; }, "The stream's id.");
    c.def(
        "__repr__",
        [](const PyZavStream& s) {
          return fmt::format("ZavStream(peer_node_id={:#x}, stream_id={:#x})", s.peer_node_id, s.stream_id);
        },
        "__repr__($self)\n--\n\n");
  });
  r.add_class<zura::StreamStats>("ZavStreamStats", [](auto& c) {
    using S = zura::StreamStats;
    c.attr("__doc__") = "Snapshot of per-stream stats.";
    c.def_property_readonly("tx_seq", [](const S& s) { return s.tx_seq; });
    c.def_property_readonly("rx_seq", [](const S& s) { return s.rx_seq; });
    c.def_property_readonly("inbound_pending", [](const S& s) { return s.inbound_pending; });
    c.def_property_readonly("last_activity_ns", [](const S& s) { return s.last_activity_ns; });
    c.def_property_readonly("active", [](const S& s) { return s.active; });
    c.def_property_readonly("backpressure_events", [](const S& s) { return s.backpressure_events; });
    c.def_property_readonly("tx_credit_remaining", [](const S& s) { return s.tx_credit_remaining; });
    c.def_property_readonly("tx_window", [](const S& s) { return s.tx_window; });
    c.def_property_readonly("credit_grants_received", [](const S& s) { return s.credit_grants_received; });
    c.def_property_readonly("credit_grants_sent", [](const S& s) { return s.credit_grants_sent; });
  });
}

void add_stream_methods(py::class_<PyZavZura>& c) {
  c.def(
      "open_stream",
      [](const PyZavZura& self, py::handle peer_node_id, py::handle stream_id, py::handle reliability,
         py::handle window_bytes, py::handle fairness_weight) {
        auto guard = self.borrow();
        OpenStreamArgs args = open_stream_args(peer_node_id, stream_id, reliability, window_bytes, fairness_weight);
        const auto& node = self.node();
        auto handle = node->open_stream(args.peer_node_id, args.stream_id, args.config());
        if (!handle) throw std::runtime_error("open_stream: " + handle.error().to_string());
        return PyZavStream{args.peer_node_id, args.stream_id, *handle};
      },
      py::arg("peer_node_id"), py::arg("stream_id"), py::arg("reliability") = py::none(),
      py::arg("window_bytes") = py::reinterpret_borrow<py::object>(omitted()), py::arg("fairness_weight") = 1,
      kOpenStreamDoc);
  c.def(
      "close_stream",
      [](const PyZavZura& self, py::handle peer_node_id, py::handle stream_id) {
        auto guard = self.borrow();
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        uint64_t id = to_u64(stream_id, "stream_id");
        close_stream_of(*self.node(), peer, id);
      },
      py::arg("peer_node_id"), py::arg("stream_id"),
      "close_stream($self, peer_node_id, stream_id)\n--\n\n"
      "Close a stream. Idempotent: an unknown peer or stream is left alone.\n\n"
      "Handles from earlier opens no longer reach the stream, even once the\n"
      "id is opened again.");
  c.def(
      "stream_stats",
      [](const PyZavZura& self, py::handle peer_node_id, py::handle stream_id) -> py::object {
        auto guard = self.borrow();
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        uint64_t id = to_u64(stream_id, "stream_id");
        return stream_stats_of(*self.node(), peer, id);
      },
      py::arg("peer_node_id"), py::arg("stream_id"),
      "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
      "Snapshot of per-stream stats, or None when the peer or the stream is\n"
      "not registered. Counters are read one by one while traffic flows.");
  c.def(
      "send_on_stream",
      [](const PyZavZura& self, py::handle stream, py::handle events) {
        send_events(self, stream, events, std::nullopt, std::nullopt);
      },
      py::arg("stream"), py::arg("events"), kSendOnStreamDoc);
  c.def(
      "send_with_retry",
      [](const PyZavZura& self, py::handle stream, py::handle events, py::handle max_retries) {
        send_events(self, stream, events, max_retries, std::nullopt);
      },
      py::arg("stream"), py::arg("events"), py::arg("max_retries") = 8, kSendWithRetryDoc);
  c.def(
      "send_blocking",
      [](const PyZavZura& self, py::handle stream, py::handle events) {
        send_events(self, stream, events, std::nullopt, kSendBlockingRetries);
      },
      py::arg("stream"), py::arg("events"), kSendBlockingDoc);
}

}  // namespace zav::python
