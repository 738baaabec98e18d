#include "bus/in_flight.h"

#include <optional>

#include "base/siphash.h"

namespace zav::bus {

uint64_t current_thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

size_t StripedInFlight::slot_for_current_thread() {
  thread_local std::optional<size_t> slot;
  if (!slot) {
    uint64_t h = base::SipHasher13().write_u64(current_thread_number()).finish();
    slot = static_cast<size_t>(h & (kStripes - 1));
  }
  return *slot;
}

}  // namespace zav::bus
