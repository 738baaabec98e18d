// What an idle mesh costs: two connected nodes with nothing to send, their
// process's CPU time, context switches and exceptions thrown over 2 s of
// wall time. The goal is
// under 1% of one core; the floor is a process that only sleeps, measured in
// the same run the same way.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "mesh_nodes.h"
#include "throw_counter.h"

namespace zav::bench {
namespace {

constexpr auto kIdleWindow = std::chrono::seconds(2);

struct Usage {
  double cpu_s;
  long switches;
  uint64_t throws;
};

Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw, exceptions_thrown()};
}

// Sleeps through the window and reports the process's CPU use in it.
void measure_idle_window(benchmark::State& state) {
  double cpu = 0;
  double wall = 0;
  long switches = 0;
  uint64_t throws = 0;
  for (auto _ : state) {
    const Usage before = usage_now();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage after = usage_now();
    cpu += after.cpu_s - before.cpu_s;
    switches += after.switches - before.switches;
    throws += after.throws - before.throws;
  }
  state.counters["cpu_pct_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["switches_per_s"] = wall > 0 ? static_cast<double>(switches) / wall : 0;
  state.counters["throws_per_s"] = wall > 0 ? static_cast<double>(throws) / wall : 0;
}

void BM_Floor_IdleProcess(benchmark::State& state) { measure_idle_window(state); }

void BM_IdleTwoNodeMesh(benchmark::State& state) {
  std::string error;
  Mesh mesh(1, error, static_cast<unsigned>(state.range(0)));
  if (!mesh.ok()) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Lets the start-up traffic (announcements, the first heartbeats) pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measure_idle_window(state);
}

BENCHMARK(BM_Floor_IdleProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Threads 0: the runtime sized from the CPUs the process may use.
BENCHMARK(BM_IdleTwoNodeMesh)->Arg(0)->Arg(2)->ArgName("threads")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace zav::bench
