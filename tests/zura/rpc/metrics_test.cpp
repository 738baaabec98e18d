// RPC metrics and call observers: histogram edges, the registry's cap and
// order, the call guard, the observer queue and the once-only firing of a
// streaming call's event.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "rt/runtime.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_observer.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;

TEST(RpcMetrics, BucketEdges) {
  struct Row {
    uint64_t ns;
    size_t bucket;
  };
  const std::vector<Row> rows = {
      {0, 0},
      {5'000'000, 0},                 // exactly 5 ms
      {5'100'000, 1},                 // 5.1 ms
      {10'000'000, 1},
      {2'500'000'000, 8},
      {10'000'000'000, 10},           // exactly 10 s: the eleventh
      {10'001'000'000, 11},           // 10.001 s: the twelfth
      {~uint64_t{0}, 11},
  };
  for (const auto& r : rows) EXPECT_EQ(rpc_latency_bucket(r.ns), r.bucket) << r.ns;
}

TEST(RpcMetrics, RegistryCapsNamesUnderOverflow) {
  RpcMetricsRegistry reg;
  auto first = reg.for_service("svc-0");
  for (size_t i = 1; i < RpcMetricsRegistry::kMaxServices; ++i) (void)reg.for_service("svc-" + std::to_string(i));
  EXPECT_EQ(reg.size(), 4096u);
  auto late = reg.for_service("one-more");
  auto later = reg.for_service("and-another");
  EXPECT_EQ(late, later);
  EXPECT_EQ(reg.for_service("__overflow__"), late);
  EXPECT_EQ(reg.for_service("svc-0"), first);  // a known name keeps its own entry
  late->calls_total.fetch_add(2);
  const auto snap = reg.snapshot();
  EXPECT_EQ(snap.services.size(), 4097u);
  const auto it = std::find_if(snap.services.begin(), snap.services.end(),
                               [](const ServiceMetrics& m) { return m.service == "__overflow__"; });
  ASSERT_NE(it, snap.services.end());
  EXPECT_EQ(it->calls_total, 2u);
}

TEST(RpcMetrics, SnapshotIsSortedBytewise) {
  RpcMetricsRegistry reg;
  for (const char* n : {"beta", "alphabet", "alpha", "Zeta"}) (void)reg.for_service(n);
  std::vector<std::string> names;
  for (const auto& row : reg.snapshot().services) names.push_back(row.service);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "alphabet", "beta"}));
}

TEST(RpcMetrics, CallGuardRecordsOnlyASetOutcome) {
  base::ManualClock clock;
  base::ClockOverride guard(clock);
  RpcMetricsRegistry reg;
  auto m = reg.for_service("s");
  {
    CallMetricsGuard g(m);
    EXPECT_EQ(m->in_flight.load(), 1);
  }
  EXPECT_EQ(m->in_flight.load(), 0);
  EXPECT_EQ(m->calls_total.load(), 0u);

  const std::vector<std::pair<CallOutcome, std::atomic<uint64_t> ServiceMetricsAtomic::*>> errors = {
      {CallOutcome::NoRoute, &ServiceMetricsAtomic::errors_no_route},
      {CallOutcome::Timeout, &ServiceMetricsAtomic::errors_timeout},
      {CallOutcome::Server, &ServiceMetricsAtomic::errors_server},
      {CallOutcome::Transport, &ServiceMetricsAtomic::errors_transport},
  };
  for (const auto& [outcome, counter] : errors) {
    CallMetricsGuard g(m);
    g.set_outcome(outcome);
    clock.advance(base::Duration::from_millis(20));
  }
  {
    CallMetricsGuard g(m);
    g.set_outcome(CallOutcome::Ok);
    clock.advance(base::Duration::from_secs(11));
  }
  const auto row = reg.snapshot().services.at(0);
  EXPECT_EQ(row.calls_total, 5u);
  EXPECT_EQ(row.in_flight, 0);
  for (const auto& [outcome, counter] : errors) EXPECT_EQ(((*m).*counter).load(), 1u);
  EXPECT_EQ(row.latency_count, 5u);
  EXPECT_EQ(row.latency_sum_ns, 4 * 20'000'000ull + 11'000'000'000ull);
  EXPECT_EQ(row.latency_buckets[2], 4u);   // 10 ms < 20 ms <= 25 ms
  EXPECT_EQ(row.latency_buckets[11], 1u);  // 11 s
}

TEST(RpcMetrics, HandlerSideRecording) {
  ServiceMetricsAtomic m;
  m.handler_started();
  m.handler_started();
  EXPECT_EQ(m.handler_in_flight.load(), 2);
  m.handler_finished(5'000'000, false);
  m.handler_finished(6'000'000, true);
  EXPECT_EQ(m.handler_in_flight.load(), 0);
  EXPECT_EQ(m.handler_invocations_total.load(), 2u);
  EXPECT_EQ(m.handler_panics_total.load(), 1u);
  EXPECT_EQ(m.handler_duration_buckets[0].load(), 1u);
  EXPECT_EQ(m.handler_duration_buckets[1].load(), 1u);
  EXPECT_EQ(m.handler_duration_sum_ns.load(), 11'000'000u);
}

// Many threads registering, counting and snapshotting at once (TSan).
TEST(RpcMetrics, ConcurrentUse) {
  RpcMetricsRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < 2000; ++i) {
        auto m = reg.for_service("svc-" + std::to_string(i % 50));
        CallMetricsGuard g(m);
        g.set_outcome(CallOutcome::Ok);
        if (t == 0 && i % 100 == 0) (void)reg.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  for (const auto& row : reg.snapshot().services) {
    total += row.calls_total;
    EXPECT_EQ(row.in_flight, 0);
  }
  EXPECT_EQ(total, 8000u);
}

// Records every event it is given.
class RecordingObserver final : public RpcObserver {
 public:
  void on_call(RpcCallEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<RpcCallEvent> events;
};

TEST(RpcObservers, SlotFiresOutboundEventsWhenInstalled) {
  base::ManualClock clock(std::chrono::milliseconds(1234));
  base::ClockOverride guard(clock);
  RpcObserverSlot slot;
  slot.fire_outbound(1, 2, "m", 3, RpcCallStatus::ok(), 4, 5);  // nothing installed: dropped
  auto obs = std::make_shared<RecordingObserver>();
  slot.install(obs);
  slot.fire_outbound(1, 2, "m", 3, RpcCallStatus::error("bad"), 4, 5);
  slot.clear();
  slot.fire_outbound(1, 2, "m", 3, RpcCallStatus::ok(), 4, 5);
  ASSERT_EQ(obs->events.size(), 1u);
  const auto& e = obs->events[0];
  EXPECT_EQ(e.method, "m");
  EXPECT_EQ(e.caller, 1u);
  EXPECT_EQ(e.callee, 2u);
  EXPECT_EQ(e.ts_unix_ms, 1234u);
  EXPECT_EQ(e.latency_ms, 3u);
  EXPECT_EQ(e.status, RpcCallStatus::error("bad"));
  EXPECT_EQ(to_string(e.status.kind), "error");
  EXPECT_EQ(to_string(e.direction), "outbound");
  EXPECT_EQ(to_string(RpcCallStatusKind::Canceled), "canceled");
}

TEST(RpcObservers, StreamingStateFiresOnce) {
  base::ManualClock clock;
  base::ClockOverride guard(clock);
  auto slot = std::make_shared<RpcObserverSlot>();
  auto obs = std::make_shared<RecordingObserver>();
  slot->install(obs);

  StreamingObserverState failed(slot, 10, 20, "svc", 7);
  failed.add_response_bytes(3);
  failed.add_response_bytes(4);
  failed.latch_error("first");
  failed.latch_error("server returned status 0x0006: boom");
  clock.advance(base::Duration::from_millis(42));
  std::thread other([&] { failed.fire(); });
  failed.fire();
  other.join();

  StreamingObserverState dropped(slot, 10, 20, "svc", 0);
  dropped.fire();
  StreamingObserverState done(slot, 10, 20, "svc", 0);
  done.set_terminal(StreamingObserverState::Terminal::Completed);
  done.fire();

  ASSERT_EQ(obs->events.size(), 3u);
  EXPECT_EQ(obs->events[0].status, RpcCallStatus::error("server returned status 0x0006: boom"));
  EXPECT_EQ(obs->events[0].latency_ms, 42u);
  EXPECT_EQ(obs->events[0].request_bytes, 7u);
  EXPECT_EQ(obs->events[0].response_bytes, 7u);
  EXPECT_EQ(obs->events[1].status.kind, RpcCallStatusKind::Canceled);
  EXPECT_EQ(obs->events[2].status.kind, RpcCallStatusKind::Ok);
}

// A latch the observer callback waits on, so that the queue fills.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int delivered = 0;
  void wait_open() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RpcObservers, ChannelDropsWhatItCannotQueueAndDeliversTheRest) {
  auto runtime = rt::Runtime::create({.name = "rpc-obs", .threads = 2});
  auto gate = std::make_shared<Gate>();
  auto channel = ObserverChannel::install(runtime, [gate](const RpcCallEvent& e) {
    gate->wait_open();
    std::lock_guard lock(gate->mu);
    ++gate->delivered;
    if (e.method == "throws") throw std::runtime_error("callback failure");
  });
  const uint64_t dropped_before = observer_dropped_total();
  RpcCallEvent e;
  e.method = "throws";
  channel->on_call(e);  // its callback throws; delivery goes on
  e.method = "m";
  const int fired = 1100;
  for (int i = 0; i < fired; ++i) channel->on_call(e);
  const uint64_t dropped = observer_dropped_total() - dropped_before;
  EXPECT_GE(dropped, 1u);
  gate->release();
  const int want = fired + 1 - static_cast<int>(dropped);
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(gate->mu);
      if (gate->delivered == want) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->delivered, want);
}

}  // namespace
}  // namespace zav::zura
