#include "base/clock.h"

namespace zav::base {
namespace {

// Never destroyed: threads of runtimes that outlive main (the C interface's
// never torn down family runtimes) still read the clock while the static
// destructors run at exit, and a destroyed clock is an abstract one.
union SystemClockStorage {
  SystemClock clock;
  constexpr SystemClockStorage() : clock() {}
  ~SystemClockStorage() {}
};
constinit SystemClockStorage g_system_clock;
const SystemClock& kSystemClock = g_system_clock.clock;

// The installed override (null: the system clock) and a generation bumped on
// every swap, so that per-thread caches notice a clock change.
std::atomic<const Clock*> g_override{nullptr};
std::atomic<uint64_t> g_generation{0};

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

uint64_t mono_ns_of(MonoTime t) {
  return non_negative(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

struct CoarseCache {
  bool valid = false;
  uint64_t generation = 0;
  MonoTime then{};
  uint64_t value = 0;
};
thread_local CoarseCache t_coarse;

}  // namespace

uint64_t Clock::monotonic_ns() const { return mono_ns_of(monotonic()); }
uint64_t Clock::wall_ns() const { return non_negative(wall().count()); }
uint64_t Clock::wall_us() const { return wall_ns() / 1000; }
uint64_t Clock::wall_ms() const { return wall_ns() / 1'000'000; }

const Clock& Clock::system() { return kSystemClock; }

void ManualClock::advance(Duration d) {
  // Readings are signed 64-bit nanoseconds; larger steps clamp there.
  auto step = static_cast<int64_t>(d.to_chrono().count());
  auto bump = [step](std::atomic<int64_t>& a) {
    int64_t cur = a.load(std::memory_order_relaxed);
    int64_t next;
    do {
      next = cur > INT64_MAX - step ? INT64_MAX : cur + step;
    } while (!a.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  };
  bump(mono_);
  bump(wall_);
}

ClockOverride::ClockOverride(const Clock& clock)
    : previous_(g_override.exchange(&clock, std::memory_order_acq_rel)) {
  g_generation.fetch_add(1, std::memory_order_release);
}

ClockOverride::~ClockOverride() {
  g_override.store(previous_, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_release);
}

const Clock& process_clock() {
  const Clock* c = g_override.load(std::memory_order_acquire);
  return c ? *c : kSystemClock;
}

MonoTime mono_now() {
  const Clock* c = g_override.load(std::memory_order_acquire);
  return c ? c->monotonic() : kSystemClock.monotonic();
}

uint64_t mono_now_ns() { return mono_ns_of(mono_now()); }

uint64_t wall_now_ns() {
  const Clock* c = g_override.load(std::memory_order_acquire);
  return c ? c->wall_ns() : kSystemClock.wall_ns();
}

uint64_t wall_now_us() { return wall_now_ns() / 1000; }
uint64_t wall_now_ms() { return wall_now_ns() / 1'000'000; }

uint64_t current_timestamp() {
  using namespace std::chrono_literals;
  uint64_t gen = g_generation.load(std::memory_order_acquire);
  const Clock& clock = process_clock();
  MonoTime now = clock.monotonic();
  CoarseCache& cache = t_coarse;
  if (cache.valid && cache.generation == gen && (now - cache.then < 1ms || now < cache.then)) {
    return cache.value;
  }
  cache = CoarseCache{true, gen, now, clock.wall_ns()};
  return cache.value;
}

}  // namespace zav::base
