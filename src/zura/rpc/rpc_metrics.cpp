#include "zura/rpc/rpc_metrics.h"

#include <algorithm>
#include <chrono>

namespace zav::zura {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

uint64_t elapsed_ns_since(base::MonoTime start) {
  const auto d = base::mono_now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

template <class T>
T load(const std::atomic<T>& a) {
  return a.load(kRelaxed);
}

}  // namespace

size_t rpc_latency_bucket(uint64_t elapsed_ns) {
  for (size_t i = 0; i < kRpcLatencyBoundsNs.size(); ++i)
    if (elapsed_ns <= kRpcLatencyBoundsNs[i]) return i;
  return kRpcLatencyBuckets - 1;
}

void ServiceMetricsAtomic::handler_started() {
  handler_invocations_total.fetch_add(1, kRelaxed);
  handler_in_flight.fetch_add(1, kRelaxed);
}

void ServiceMetricsAtomic::handler_finished(uint64_t elapsed_ns, bool panicked) {
  handler_in_flight.fetch_sub(1, kRelaxed);
  handler_duration_sum_ns.fetch_add(elapsed_ns, kRelaxed);
  handler_duration_count.fetch_add(1, kRelaxed);
  handler_duration_buckets[rpc_latency_bucket(elapsed_ns)].fetch_add(1, kRelaxed);
  if (panicked) handler_panics_total.fetch_add(1, kRelaxed);
}

std::shared_ptr<ServiceMetricsAtomic> RpcMetricsRegistry::for_service(std::string_view name) {
  if (auto hit = map_.get(name)) return std::move(*hit);
  auto make = [] { return std::make_shared<ServiceMetricsAtomic>(); };
  if (map_.size() >= kMaxServices) {
    if (auto hit = map_.get(name)) return std::move(*hit);
    return map_.get_or_insert_with(std::string(kOverflowName), make);
  }
  return map_.get_or_insert_with(std::string(name), make);
}

RpcMetricsSnapshot RpcMetricsRegistry::snapshot() const {
  RpcMetricsSnapshot out;
  map_.for_each([&](const std::string& name, const std::shared_ptr<ServiceMetricsAtomic>& m) {
    ServiceMetrics row;
    row.service = name;
    for (size_t i = 0; i < kRpcLatencyBuckets; ++i) {
      row.latency_buckets[i] = load(m->latency_buckets[i]);
      row.handler_duration_buckets[i] = load(m->handler_duration_buckets[i]);
    }
    row.calls_total = load(m->calls_total);
    row.errors_no_route = load(m->errors_no_route);
    row.errors_timeout = load(m->errors_timeout);
    row.errors_server = load(m->errors_server);
    row.errors_transport = load(m->errors_transport);
    row.in_flight = load(m->in_flight);
    row.latency_sum_ns = load(m->latency_sum_ns);
    row.latency_count = load(m->latency_count);
    row.handler_invocations_total = load(m->handler_invocations_total);
    row.handler_panics_total = load(m->handler_panics_total);
    row.handler_in_flight = load(m->handler_in_flight);
    row.handler_duration_sum_ns = load(m->handler_duration_sum_ns);
    row.handler_duration_count = load(m->handler_duration_count);
    row.streaming_chunks_emitted_total = load(m->streaming_chunks_emitted_total);
    row.streaming_chunks_dropped_total = load(m->streaming_chunks_dropped_total);
    row.capability_denied_total = load(m->capability_denied_total);
    out.services.push_back(std::move(row));
  });
  std::sort(out.services.begin(), out.services.end(),
            [](const ServiceMetrics& a, const ServiceMetrics& b) { return a.service < b.service; });
  return out;
}

CallMetricsGuard::CallMetricsGuard(std::shared_ptr<ServiceMetricsAtomic> metrics)
    : metrics_(std::move(metrics)), start_(base::mono_now()) {
  metrics_->in_flight.fetch_add(1, kRelaxed);
}

CallMetricsGuard::~CallMetricsGuard() {
  ServiceMetricsAtomic& m = *metrics_;
  m.in_flight.fetch_sub(1, kRelaxed);
  if (outcome_ == CallOutcome::Unset) return;
  const uint64_t elapsed = elapsed_ns_since(start_);
  m.calls_total.fetch_add(1, kRelaxed);
  m.latency_sum_ns.fetch_add(elapsed, kRelaxed);
  m.latency_count.fetch_add(1, kRelaxed);
  m.latency_buckets[rpc_latency_bucket(elapsed)].fetch_add(1, kRelaxed);
  switch (outcome_) {
    case CallOutcome::NoRoute: m.errors_no_route.fetch_add(1, kRelaxed); break;
    case CallOutcome::Timeout: m.errors_timeout.fetch_add(1, kRelaxed); break;
    case CallOutcome::Server: m.errors_server.fetch_add(1, kRelaxed); break;
    case CallOutcome::Transport: m.errors_transport.fetch_add(1, kRelaxed); break;
    case CallOutcome::Ok:
    case CallOutcome::Unset: break;
  }
}

}  // namespace zav::zura
