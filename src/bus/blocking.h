// Blocking forms of the bus's asynchronous operations, for synchronous
// fronts (the Python class, the C interface): the operation runs on the
// bus's runtime while the calling thread waits.
//
// Called on a reactor thread of any runtime, they fail at once instead of
// blocking a worker (which could deadlock the runtime that should complete
// them).
#pragma once

#include <memory>

#include "base/error.h"
#include "bus/event_bus.h"
#include "rt/task.h"

namespace zav::bus {

inline constexpr std::string_view kBlockedOnRuntimeThread =
    "a blocking event-bus call was made on a runtime worker thread";

namespace detail {
AdapterError blocking_error(const rt::BlockOnError& e);
}  // namespace detail

template <class T>
base::Result<T, AdapterError> block_on_bus(const std::shared_ptr<rt::Runtime>& runtime,
                                           Task<base::Result<T, AdapterError>> task) {
  auto r = rt::block_on(runtime, std::move(task));
  if (!r) return base::fail(detail::blocking_error(r.error()));
  return std::move(*r);
}

inline base::Result<ConsumeResponse, ConsumerError> block_on_poll(
    const std::shared_ptr<rt::Runtime>& runtime, const std::shared_ptr<EventBus>& bus, ConsumeRequest request) {
  auto r = rt::block_on(runtime, bus->poll(std::move(request)));
  if (!r) return base::fail(ConsumerError::from_adapter(detail::blocking_error(r.error())));
  return std::move(*r);
}

}  // namespace zav::bus
