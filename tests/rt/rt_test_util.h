// Helpers for the runtime tests: small runtimes, bounded runs, a watchdog
// for steps that could hang, and counters that prove frames were destroyed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::rt::testing {

using base::Duration;
using namespace std::chrono_literals;

inline Duration ms(uint64_t n) { return Duration::from_millis(n); }
// Generous bound for one test's async work; a hang fails instead of stalling.
inline constexpr uint64_t kLimitMs = 30'000;

inline std::shared_ptr<Runtime> make_runtime(unsigned threads = 2, std::string name = "zav-rt-test",
                                             RuntimeOptions extra = {}) {
  extra.name = std::move(name);
  extra.threads = threads;
  return Runtime::create(std::move(extra));
}

// Runs `task` on `rt` within kLimitMs and yields its value; a refusal, a
// panic or the limit fails the test (by throwing out of it).
template <class T>
Value<T> run(const std::shared_ptr<Runtime>& rt, Task<T> task) {
  auto r = block_on(rt, timeout(ms(kLimitMs), std::move(task)));
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().message;
    throw std::runtime_error("run failed");
  }
  if (!*r) {
    ADD_FAILURE() << "task did not finish within " << kLimitMs << " ms";
    throw std::runtime_error("run timed out");
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

// Aborts the process if not disarmed in time: for blocking steps (shutdown,
// joins) that have no time-out of their own.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = std::chrono::milliseconds(kLimitMs))
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish in time\n", what_.c_str());
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Counts live instances, so a frame holding one is proven destroyed when
// `live` drops; `waiting()` marks that the frame reached its wait.
struct Counters {
  std::atomic<int> live{0};
  std::atomic<int> waiting{0};
};

struct Tracked {
  explicit Tracked(std::shared_ptr<Counters> c) : c(std::move(c)) { ++this->c->live; }
  Tracked(const Tracked& o) : c(o.c) { ++c->live; }
  ~Tracked() { --c->live; }
  void waiting() const { ++c->waiting; }
  std::shared_ptr<Counters> c;
};

inline std::shared_ptr<Counters> counters() { return std::make_shared<Counters>(); }

// Polls `pred` until true or the limit; for effects that land on other
// threads with no completion to wait on.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(kLimitMs)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

// Waits forever (until cancelled), holding a Tracked in its frame.
inline Task<void> park_forever(Tracked t) {
  t.waiting();
  co_await sleep(Duration::never());
}

}  // namespace zav::rt::testing
