// The periodic task behind a fold's expiry, type-erased so that fold headers
// need no runtime headers.
#pragma once

#include <functional>
#include <memory>

#include "base/duration.h"

namespace zav::rt {
class Runtime;
}

namespace zav::zura::detail {

// Owns the task: destroying it aborts the task.
class ExpiryHandle {
 public:
  virtual ~ExpiryHandle() = default;
};

// `sweep` runs at every tick of a `period` interval (first tick at once,
// missed ticks back to back); the task ends once `sweep` returns false.
// `sweep` must hold only weak references to what it sweeps.
[[nodiscard]] std::unique_ptr<ExpiryHandle> start_expiry_task(const std::shared_ptr<rt::Runtime>& runtime,
                                                              base::Duration period,
                                                              std::function<bool()> sweep);

}  // namespace zav::zura::detail
