#include "rpc_observer.h"

#include <string>
#include <utility>

#include "gil.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/zura_node.h"

namespace zav::python {

namespace {

py::list bucket_list(const std::array<uint64_t, zura::kRpcLatencyBuckets>& buckets) {
  py::list out(buckets.size());
  for (size_t i = 0; i < buckets.size(); ++i) out[i] = py::int_(buckets[i]);
  return out;
}

// The callable is held through PyRef: the delivery task's last copy of the
// callback may go on a runtime worker, which never takes the lock.
zura::ObserverChannel::Callback python_callback(py::object observer) {
  auto ref = std::make_shared<PyRef>(std::move(observer));
  return [ref](const zura::RpcCallEvent& event) {
    Attach attach;
    if (!attach.attached()) return;  // the interpreter is closing: the event is not delivered
    try {
      py::object callable = ref->get();
      py::object arg = py::cast(PyRpcCallEvent{event});
      (void)callable(arg);
    } catch (py::error_already_set&) {
      // What the observer raises cannot influence the call.
    } catch (...) {
    }
  };
}

constexpr const char* kStatusKindDoc =
    "One of \"ok\", \"error\", \"timeout\" or \"canceled\". Match on it\n"
    "before reading `status_message`.";
constexpr const char* kStatusMessageDoc =
    "Set only when `status_kind` is \"error\": the node's diagnostic\n"
    "text, for operators. `None` otherwise.";
constexpr const char* kDirectionDoc =
    "\"outbound\" (this node made the call) or \"inbound\" (this node\n"
    "served it). Only \"outbound\" events are emitted.";

}  // namespace

void set_rpc_observer(const std::shared_ptr<zura::ZuraNode>& node, const std::shared_ptr<GuardedRuntime>& runtime,
                      py::handle observer) {
  auto& slot = *node->rpc->rpc_observer;
  if (observer.is_none()) {
    slot.clear();
    return;
  }
  if (PyCallable_Check(observer.ptr()) == 0) throw py::type_error("observer must be a callable or None");
  slot.install(zura::ObserverChannel::install(runtime->get(), python_callback(py::reinterpret_borrow<py::object>(observer))));
}

py::object rpc_metrics_snapshot(const std::shared_ptr<zura::ZuraNode>& node) {
  zura::RpcMetricsSnapshot snap = node->rpc->rpc_metrics->snapshot();
  PyRpcMetricsSnapshot out;
  out.services.reserve(snap.services.size());
  for (auto& row : snap.services) out.services.push_back(py::cast(PyServiceMetrics{std::move(row)}));
  out.observer_dropped_total = zura::observer_dropped_total();
  return py::cast(std::move(out));
}

void add_rpc_observer_classes(Registrar& r) {
  r.add_class<PyRpcCallEvent>("RpcCallEvent", [](auto& c) {
    using E = PyRpcCallEvent;
    c.attr("__doc__") =
        "One observed RPC call boundary, handed to the callback installed with\n"
        "`ZuraRpc.set_observer`. Its attributes are plain ints and strs.";
    c.def_property_readonly("caller", [](const E& e) { return e.event.caller; },
                            "64-bit node id of the calling node.");
    c.def_property_readonly("callee", [](const E& e) { return e.event.callee; },
                            "64-bit node id of the responding node.");
    c.def_property_readonly("method", [](const E& e) { return e.event.method; }, "Service / method name.");
    c.def_property_readonly("latency_ms", [](const E& e) { return e.event.latency_ms; },
                            "Elapsed time in milliseconds.");
    c.def_property_readonly(
        "status_kind", [](const E& e) { return std::string(zura::to_string(e.event.status.kind)); }, kStatusKindDoc);
    c.def_property_readonly(
        "status_message",
        [](const E& e) -> py::object {
          if (e.event.status.kind != zura::RpcCallStatusKind::Error) return py::none();
          return py::str(e.event.status.message);
        },
        kStatusMessageDoc);
    c.def_property_readonly("request_bytes", [](const E& e) { return e.event.request_bytes; },
                            "Wire payload size of the request body (0 when not\navailable).");
    c.def_property_readonly("response_bytes", [](const E& e) { return e.event.response_bytes; },
                            "Wire payload size of the response body (0 when not\navailable).");
    c.def_property_readonly(
        "direction", [](const E& e) { return std::string(zura::to_string(e.event.direction)); }, kDirectionDoc);
    c.def_property_readonly("ts_unix_ms", [](const E& e) { return e.event.ts_unix_ms; },
                            "Unix-ms timestamp captured at fire time.");
  });

  r.add_class<PyServiceMetrics>("ServiceMetrics", [](auto& c) {
    using M = PyServiceMetrics;
    c.attr("__doc__") =
        "One service's caller-side and server-side counters at one point in time;\n"
        "an element of `RpcMetricsSnapshot.services`.";
    c.def_property_readonly("service", [](const M& m) { return m.row.service; }, "Service name.");
    c.def_property_readonly("calls_total", [](const M& m) { return m.row.calls_total; },
                            "Unary calls made to the service that finished with a recorded\n"
                            "outcome: success or one of the four error kinds.");
    c.def_property_readonly("errors_no_route", [](const M& m) { return m.row.errors_no_route; },
                            "Calls that failed for want of a route.");
    c.def_property_readonly("errors_timeout", [](const M& m) { return m.row.errors_timeout; },
                            "Calls that timed out.");
    c.def_property_readonly("errors_server", [](const M& m) { return m.row.errors_server; },
                            "Calls answered with a non-Ok status.");
    c.def_property_readonly("errors_transport", [](const M& m) { return m.row.errors_transport; },
                            "Calls that failed in the transport.");
    c.def_property_readonly("in_flight", [](const M& m) { return m.row.in_flight; },
                            "Unary calls to the service in progress.");
    c.def_property_readonly("latency_sum_ns", [](const M& m) { return m.row.latency_sum_ns; },
                            "Sum of the finished calls' latencies, in nanoseconds.");
    c.def_property_readonly("latency_count", [](const M& m) { return m.row.latency_count; },
                            "Number of latencies summed.");
    c.def_property_readonly(
        "latency_buckets", [](const M& m) { return bucket_list(m.row.latency_buckets); },
        "Call latency histogram: 12 counts, for the upper bounds 0.005, 0.01,\n"
        "0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5 and 10 s and above 10 s.\n"
        "Not cumulative.");
    c.def_property_readonly("handler_invocations_total", [](const M& m) { return m.row.handler_invocations_total; },
                            "Handler invocations of the served service.");
    c.def_property_readonly("handler_panics_total", [](const M& m) { return m.row.handler_panics_total; },
                            "Invocations whose handler ended abnormally, without a result.");
    c.def_property_readonly("handler_in_flight", [](const M& m) { return m.row.handler_in_flight; },
                            "Handler invocations in progress.");
    c.def_property_readonly("handler_duration_sum_ns", [](const M& m) { return m.row.handler_duration_sum_ns; },
                            "Sum of handler durations, in nanoseconds.");
    c.def_property_readonly("handler_duration_count", [](const M& m) { return m.row.handler_duration_count; },
                            "Number of handler durations summed.");
    c.def_property_readonly(
        "handler_duration_buckets", [](const M& m) { return bucket_list(m.row.handler_duration_buckets); },
        "Handler duration histogram, with the buckets of `latency_buckets`.");
    c.def_property_readonly("streaming_chunks_emitted_total",
                            [](const M& m) { return m.row.streaming_chunks_emitted_total; },
                            "Response chunks of streaming calls published.");
    c.def_property_readonly("streaming_chunks_dropped_total",
                            [](const M& m) { return m.row.streaming_chunks_dropped_total; },
                            "Response chunks dropped because the response queue was full\nor closed.");
    c.def_property_readonly("capability_denied_total", [](const M& m) { return m.row.capability_denied_total; },
                            "Calls refused by the capability gate.");
  });

  r.add_class<PyRpcMetricsSnapshot>("RpcMetricsSnapshot", [](auto& c) {
    using S = PyRpcMetricsSnapshot;
    c.attr("__doc__") = "Snapshot of the per-service RPC metrics registry, from `ZuraRpc.metrics_snapshot`.";
    c.def_property_readonly(
        "services",
        [](const S& s) {
          py::list out(s.services.size());
          for (size_t i = 0; i < s.services.size(); ++i) out[i] = s.services[i];
          return out;
        },
        "One entry per service that has been called at least once\n"
        "since the mesh was created. Sorted by service name.");
    c.def_property_readonly(
        "observer_dropped_total", [](const S& s) { return s.observer_dropped_total; },
        "Observer events dropped because the observer's bounded buffer was\n"
        "full, across the process. A climbing value means the callback cannot\n"
        "keep up: have it push events into a `queue.Queue` drained by a\n"
        "dedicated thread.");
  });
}

}  // namespace zav::python
