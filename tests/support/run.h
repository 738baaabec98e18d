// Running coroutines from a test body: a small runtime, and a blocking run
// bounded in time, so that a hang fails the test instead of stalling it.
// Header-only; the test binaries that use it link the runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::testing {

inline std::shared_ptr<rt::Runtime> small_runtime(std::string name, unsigned threads = 2) {
  rt::RuntimeOptions o;
  o.name = std::move(name);
  o.threads = threads;
  o.max_blocking_threads = 8;
  return rt::Runtime::create(o);
}

// `task`'s value once it finishes on `rt` within `limit`; a refusal or the
// limit fails the test and throws.
template <class T>
T run_within(const std::shared_ptr<rt::Runtime>& rt, base::Duration limit, rt::Task<T> task) {
  auto r = rt::block_on(rt, rt::timeout(limit, std::move(task)));
  if (!r || !*r) {
    ADD_FAILURE() << "task refused or timed out";
    throw std::runtime_error("run failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

}  // namespace zav::testing
