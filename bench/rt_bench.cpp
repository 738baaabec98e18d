// Runtime primitives beside the plain-thread floor they replace: the same
// hand-off done by std::thread with a mutex and a condition variable. Each
// runtime benchmark reports `x_floor`, its time over the floor's time from
// the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rt/mpsc.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::rt {
namespace {

// Nanoseconds per iteration of the floors measured so far in this run.
double g_job_floor_ns = 0;
double g_ping_floor_ns = 0;
double g_mpsc_ns = 0;
double g_sleep_ns = 0;

void report(benchmark::State& state, double elapsed_ns, double floor_ns) {
  if (state.iterations() == 0) return;
  double per = elapsed_ns / static_cast<double>(state.iterations());
  if (floor_ns > 0) state.counters["x_floor"] = per / floor_ns;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<Runtime> bench_runtime() { return Runtime::create({.name = "zav-bench", .threads = 2}); }

// Floor for spawn + join: hand a job to a waiting thread, wait until done.
void BM_Floor_ThreadJobHandOff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool job = false, done = false, stop = false;
  std::thread worker([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return job || stop; });
      if (stop) return;
      job = false;
      done = true;
      cv.notify_all();
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unique_lock lk(mu);
    job = true;
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
    done = false;
  }
  double ns = since(t0);
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  if (state.iterations()) g_job_floor_ns = ns / static_cast<double>(state.iterations());
}

// Floor for the ping-pongs: two threads alternating through a mutex and a
// condition variable, one round trip per iteration.
void BM_Floor_ThreadPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 0: main, 1: peer, 2: stop
  std::thread peer([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unique_lock lk(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return turn == 0; });
  }
  double ns = since(t0);
  {
    std::lock_guard lk(mu);
    turn = 2;
  }
  cv.notify_all();
  peer.join();
  if (state.iterations()) g_ping_floor_ns = ns / static_cast<double>(state.iterations());
}

Task<int> trivial() { co_return 1; }

void BM_SpawnJoin(benchmark::State& state) {
  auto rt = bench_runtime();
  auto r = block_on(rt, [](benchmark::State* s) -> Task<double> {
    auto ex = co_await this_task::executor;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : *s) {
      auto v = co_await spawn(ex, trivial()).join();
      benchmark::DoNotOptimize(v);
    }
    co_return since(t0);
  }(&state));
  report(state, r.value_or(0), g_job_floor_ns);
}

// A request carries a fresh one-shot sender to a responder task, which
// answers on it: the pending-reply pattern.
void BM_OneshotRequestReply(benchmark::State& state) {
  auto rt = bench_runtime();
  auto [tx, rx] = mpsc::unbounded<OneshotSender<int>>();
  auto responder = spawn(rt, [](mpsc::Receiver<OneshotSender<int>> rx) -> Task<void> {
    while (auto reply = co_await rx.recv()) (void)reply->send(42);
  }(std::move(rx)));
  auto r = block_on(rt, [](benchmark::State* s, mpsc::UnboundedSender<OneshotSender<int>> tx) -> Task<double> {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : *s) {
      auto [reply, wait] = oneshot<int>();
      (void)tx.send(std::move(reply));
      auto v = co_await wait.recv();
      benchmark::DoNotOptimize(v);
    }
    co_return since(t0);
  }(&state, std::move(tx)));
  report(state, r.value_or(0), g_ping_floor_ns);
}

// One round trip per iteration through two bounded channels; with
// `deadline`, every receive is bounded by a deadline it never reaches.
double mpsc_ping_pong(benchmark::State& state, bool deadline) {
  auto rt = bench_runtime();
  auto [ping_tx, ping_rx] = mpsc::bounded<int>(1);
  auto [pong_tx, pong_rx] = mpsc::bounded<int>(1);
  auto peer = spawn(rt, [](mpsc::Receiver<int> in, mpsc::Sender<int> out) -> Task<void> {
    while (auto v = co_await in.recv()) (void)co_await out.send(*v);
  }(std::move(ping_rx), std::move(pong_tx)));
  auto r = block_on(rt, [](benchmark::State* s, mpsc::Sender<int> out, mpsc::Receiver<int> in,
                           bool deadline) -> Task<double> {
    auto t0 = std::chrono::steady_clock::now();
    int i = 0;
    for (auto _ : *s) {
      (void)co_await out.send(i++);
      if (deadline) {
        auto v = co_await timeout(base::Duration::from_secs(60), in.recv());
        benchmark::DoNotOptimize(v);
      } else {
        auto v = co_await in.recv();
        benchmark::DoNotOptimize(v);
      }
    }
    co_return since(t0);
  }(&state, std::move(ping_tx), std::move(pong_rx), deadline));
  return r.value_or(0);
}

void BM_MpscPingPong(benchmark::State& state) {
  double ns = mpsc_ping_pong(state, false);
  report(state, ns, g_ping_floor_ns);
  if (state.iterations()) g_mpsc_ns = ns / static_cast<double>(state.iterations());
}

// What `timeout` adds when its operation wins and its timer loses; the
// floor is the plain ping-pong above.
void BM_MpscPingPongUnderTimeout(benchmark::State& state) { report(state, mpsc_ping_pong(state, true), g_mpsc_ns); }

// Floor for a time-out that fires: a bare zero-length sleep.
void BM_SleepZero(benchmark::State& state) {
  auto rt = bench_runtime();
  auto r = block_on(rt, [](benchmark::State* s) -> Task<double> {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : *s) co_await sleep(base::Duration::zero());
    co_return since(t0);
  }(&state));
  if (state.iterations()) g_sleep_ns = r.value_or(0) / static_cast<double>(state.iterations());
}

// A zero time-out over a wait that never ends: the timer wins and the wait
// is cancelled.
void BM_TimeoutFires(benchmark::State& state) {
  auto rt = bench_runtime();
  auto r = block_on(rt, [](benchmark::State* s) -> Task<double> {
    auto never = std::make_shared<Notify>();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : *s) {
      auto v = co_await timeout(base::Duration::zero(), never->notified());
      benchmark::DoNotOptimize(v);
    }
    co_return since(t0);
  }(&state));
  report(state, r.value_or(0), g_sleep_ns);
}

void BM_NotifyPingPong(benchmark::State& state) {
  auto rt = bench_runtime();
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto peer = spawn(rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong,
                           std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
    for (;;) {
      co_await ping->notified();
      if (stop->load()) co_return;
      pong->notify_one();
    }
  }(ping, pong, stop));
  auto r = block_on(rt, [](benchmark::State* s, std::shared_ptr<Notify> ping,
                           std::shared_ptr<Notify> pong) -> Task<double> {
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : *s) {
      ping->notify_one();
      co_await pong->notified();
    }
    co_return since(t0);
  }(&state, ping, pong));
  stop->store(true);
  ping->notify_one();
  (void)peer.wait();
  report(state, r.value_or(0), g_ping_floor_ns);
}

// Floors first: the runtime benchmarks read their figures.
BENCHMARK(BM_Floor_ThreadJobHandOff)->UseRealTime();
BENCHMARK(BM_SpawnJoin)->UseRealTime();
BENCHMARK(BM_Floor_ThreadPingPong)->UseRealTime();
BENCHMARK(BM_OneshotRequestReply)->UseRealTime();
BENCHMARK(BM_MpscPingPong)->UseRealTime();
BENCHMARK(BM_MpscPingPongUnderTimeout)->UseRealTime();
BENCHMARK(BM_SleepZero)->UseRealTime();
BENCHMARK(BM_TimeoutFires)->UseRealTime();
BENCHMARK(BM_NotifyPingPong)->UseRealTime();

}  // namespace
}  // namespace zav::rt
