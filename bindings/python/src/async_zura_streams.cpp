// Streams of the asyncio mesh class.
//
// The events are copied out of the Python objects once, at the call; a send
// that retries offers the same buffers again. Waiting for credit or backing
// off is a timer on the shared runtime, which a cancelled future ends.
#include "async_zura_streams.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "awaitable_method.h"
#include "convert.h"
#include "zura.h"
#include "zura/node/zura_node.h"
#include "zura_streams.h"

namespace zav::python {

using zura::StreamError;

namespace {

constexpr const char* kAsyncZavStreamDoc =
    "Async sibling of [`ZavStream`]. Same opaque handle to a\n"
    "logical stream; awaitable `send*` methods live here so users\n"
    "can write ``await stream.send(payloads)`` directly instead\n"
    "of routing through `AsyncZavZura.send_on_stream(...)`.\n"
    "\n"
    "Sync equivalent: :class:`ZavStream`.";

constexpr const char* kSendDoc =
    "send($self, events)\n--\n\n"
    "Send a batch of payloads. Returns an awaitable that\n"
    "resolves to ``None`` on success.\n"
    "\n"
    "Raises:\n"
    "    BackpressureError: per-stream window is full.\n"
    "    NotConnectedError: peer session is gone.\n"
    "    RuntimeError: transport failure.";

constexpr const char* kSendWithRetryDoc =
    "send_with_retry($self, events, max_retries=8)\n--\n\n"
    "Send with up to ``max_retries`` retries on\n"
    "`BackpressureError` (5 ms \xe2\x86\x92 200 ms exponential).\n"
    "Transport errors raise immediately.";

constexpr const char* kSendBlockingDoc =
    "send_blocking($self, events)\n--\n\n"
    "Block-until-success send. Retries up to 4096 times under\n"
    "sustained backpressure (~13 min worst case). Use\n"
    ":meth:`send_with_retry` for a tighter bound.";

constexpr const char* kOpenStreamDoc =
    "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n--\n\n"
    "Open (or look up) a stream to a connected peer. Sync \xe2\x80\x94\n"
    "stream registration is local; no network round-trip.\n"
    "Repeated calls for the same (peer, stream_id) are\n"
    "idempotent.";

// One of the three sends: the events converted at the call (then the retry
// count, when the caller gives one), the node's send as the awaitable.
py::object send(const PyAsyncZavStream& self, py::handle events_arg, std::optional<py::handle> retries_arg,
                std::optional<uint32_t> fixed_retries) {
  std::vector<base::Bytes> events = to_byte_strings(events_arg, "events");
  std::optional<uint32_t> retries = fixed_retries;
  if (retries_arg) retries = to_int<uint32_t>(*retries_arg, "max_retries");
  std::shared_ptr<zura::ZuraNode> node = self.node;
  auto op = retries ? node->send_with_retry(self.stream, std::move(events), *retries)
                    : node->send_on_stream(self.stream, std::move(events));
  return method_awaitable(std::move(node), std::move(op), [] { return py::none(); },
                          [](const StreamError& e) { return stream_error_to_py(e); });
}

}  // namespace

PyAsyncZavStream::~PyAsyncZavStream() { release_unlocked(node); }

void add_async_zav_stream_class(Registrar& r) {
  r.add_class<PyAsyncZavStream>("AsyncZavStream", [](auto& c) {
    c.attr("__doc__") = kAsyncZavStreamDoc;
    c.def_property_readonly("peer_node_id", [](const PyAsyncZavStream& s) { return s.peer_node_id; });
    c.def_property_readonly("stream_id", [](const PyAsyncZavStream& s) { return s.stream_id; });
    c.def(
        "send", [](const PyAsyncZavStream& self, py::handle events) { return send(self, events, std::nullopt, std::nullopt); },
        py::arg("events"), kSendDoc);
    c.def(
        "send_with_retry",
        [](const PyAsyncZavStream& self, py::handle events, py::handle max_retries) {
          return send(self, events, max_retries, std::nullopt);
        },
        py::arg("events"), py::arg("max_retries") = 8, kSendWithRetryDoc);
    c.def(
        "send_blocking",
        [](const PyAsyncZavStream& self, py::handle events) {
          return send(self, events, std::nullopt, kSendBlockingRetries);
        },
        py::arg("events"), kSendBlockingDoc);
    c.def(
        "__repr__",
        [](const PyAsyncZavStream& s) {
          return fmt::format("AsyncZavStream(peer_node_id={:#x}, stream_id={:#x})", s.peer_node_id, s.stream_id);
        },
        "__repr__($self)\n--\n\n");
  });
}

void add_async_stream_methods(py::class_<PyAsyncZavZura>& c) {
  c.def(
      "open_stream",
      [](const PyAsyncZavZura& self, py::handle peer_node_id, py::handle stream_id, py::handle reliability,
         py::handle window_bytes, py::handle fairness_weight) {
        OpenStreamArgs args = open_stream_args(peer_node_id, stream_id, reliability, window_bytes, fairness_weight);
        const auto& node = self.node();
        auto handle = node->open_stream(args.peer_node_id, args.stream_id, args.config());
        if (!handle) throw std::runtime_error("open_stream: " + handle.error().to_string());
        return std::make_unique<PyAsyncZavStream>(args.peer_node_id, args.stream_id, node, *handle);
      },
      py::arg("peer_node_id"), py::arg("stream_id"), py::arg("reliability") = py::none(),
      py::arg("window_bytes") = py::reinterpret_borrow<py::object>(omitted()), py::arg("fairness_weight") = 1,
      kOpenStreamDoc);
  c.def(
      "close_stream",
      [](const PyAsyncZavZura& self, py::handle peer_node_id, py::handle stream_id) {
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        uint64_t id = to_u64(stream_id, "stream_id");
        close_stream_of(*self.node(), peer, id);
      },
      py::arg("peer_node_id"), py::arg("stream_id"),
      "close_stream($self, peer_node_id, stream_id)\n--\n\n"
      "Close a stream. Sync \xe2\x80\x94 idempotent local operation.");
  c.def(
      "stream_stats",
      [](const PyAsyncZavZura& self, py::handle peer_node_id, py::handle stream_id) {
        uint64_t peer = to_u64(peer_node_id, "peer_node_id");
        uint64_t id = to_u64(stream_id, "stream_id");
        return stream_stats_of(*self.node(), peer, id);
      },
      py::arg("peer_node_id"), py::arg("stream_id"),
      "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
      "Snapshot of per-stream stats.");
}

}  // namespace zav::python
