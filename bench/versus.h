// Ours beside its floor or peer in one benchmark: the two are timed in
// alternating blocks inside the same loop, so both see the same caches,
// clock speed and neighbours. Blocks are timed in the thread's CPU time, so
// a busy machine that takes the core away now and then does not tilt the
// ratio; sides that wait on other threads or processes (sockets, servers)
// are timed on the wall clock instead. The benchmark's own time is ours
// (register it with
// UseManualTime()); the counters give both rates and their ratio.
//
//   void BM_X(benchmark::State& state) {
//     Versus v(state, "floor", 64);
//     for (auto _ : state) {
//       v.ours([&] { ... });
//       v.other([&] { ... });
//     }
//     v.report(items_per_call);
//   }
//   BENCHMARK(BM_X)->UseManualTime();
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <string>

namespace zav::bench {

enum class Clock { ThreadCpu, Wall };

class Versus {
 public:
  // `other_name` labels the second side ("floor" or "peer"); each timed
  // block runs a side `calls` times, which keeps the clock reads out of
  // short operations.
  Versus(benchmark::State& state, std::string other_name, int calls = 1, Clock clock = Clock::ThreadCpu)
      : state_(state), other_name_(std::move(other_name)), calls_(calls), clock_(clock) {}

  template <class F>
  void ours(F&& f) {
    const double s = time(f);
    ours_s_ += s;
    state_.SetIterationTime(s);
  }

  template <class F>
  void other(F&& f) {
    other_s_ += time(f);
  }

  // `per_call`: items (or bytes) one call handles. Sets the items (or bytes)
  // processed from ours and the counters "ours/s", "<other>/s" and "ratio"
  // (ours over the other's rate: 1 is as fast).
  void report(double per_call, bool bytes = false) {
    const double n = static_cast<double>(state_.iterations()) * calls_ * per_call;
    if (bytes) {
      state_.SetBytesProcessed(static_cast<int64_t>(n));
    } else {
      state_.SetItemsProcessed(static_cast<int64_t>(n));
    }
    if (ours_s_ <= 0 || other_s_ <= 0) return;
    state_.counters["ours/s"] = n / ours_s_;
    state_.counters[other_name_ + "/s"] = n / other_s_;
    state_.counters["ratio"] = other_s_ / ours_s_;
  }
  // As above, for sides that got different amounts done: `ours_items` and
  // `other_items` over the whole run.
  void report_totals(double ours_items, double other_items) {
    state_.SetItemsProcessed(static_cast<int64_t>(ours_items));
    if (ours_s_ <= 0 || other_s_ <= 0 || other_items <= 0) return;
    state_.counters["ours/s"] = ours_items / ours_s_;
    state_.counters[other_name_ + "/s"] = other_items / other_s_;
    state_.counters["ratio"] = (ours_items / ours_s_) / (other_items / other_s_);
  }

 private:
  double seconds() const {
    timespec t{};
    clock_gettime(clock_ == Clock::Wall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

  template <class F>
  double time(F& f) {
    const double start = seconds();
    for (int i = 0; i < calls_; ++i) f();
    return seconds() - start;
  }

  benchmark::State& state_;
  std::string other_name_;
  int calls_;
  Clock clock_;
  double ours_s_ = 0;
  double other_s_ = 0;
};

}  // namespace zav::bench
