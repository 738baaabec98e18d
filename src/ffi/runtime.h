// Where the C interface waits for asynchronous work.
//
// The mesh, state and blob families each own one process-wide runtime,
// built on first use and never torn down (threads of a runtime torn down
// under a host's feet would end work the host still waits for). Each bus
// handle owns a runtime of its own, which its shutdown takes down.
//
// A waiting export parks the calling host thread until its task is done.
// Called from inside a runtime context (a reactor or blocking-pool thread of
// any runtime, or a thread parked in one of these waits) it could deadlock
// that runtime, and there is no caller to report to: the process stops with
// one "FATAL:" line naming the family.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::ffi {

enum class Family : uint8_t { Bus, Mesh, State, Blob };

[[nodiscard]] std::string_view family_name(Family f) noexcept;

// Whether the calling thread is inside a runtime context as above. Wider
// than `rt::Runtime::in_runtime()`, which sees reactor threads only.
[[nodiscard]] bool inside_runtime_context() noexcept;

// The family's runtime; built on first use, concurrent first callers build
// one. A build failure stops the process.
[[nodiscard]] const std::shared_ptr<rt::Runtime>& family_runtime(Family f);

// A runtime for one bus handle.
[[nodiscard]] std::shared_ptr<rt::Runtime> bus_runtime();

namespace detail {
[[noreturn]] void nested_runtime_fatal(Family f) noexcept;

// Marks the calling thread as parked in a wait of this layer.
class ParkedScope {
 public:
  ParkedScope() noexcept;
  ~ParkedScope();
  ParkedScope(const ParkedScope&) = delete;
  ParkedScope& operator=(const ParkedScope&) = delete;
};
}  // namespace detail

// Runs `task` on `runtime` and parks the calling thread until it is done.
// Empty when the task did not complete (the runtime stopped under it, or it
// threw): the export reports its own failure code then.
template <class T>
std::optional<T> block_on(Family f, const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  if (inside_runtime_context()) detail::nested_runtime_fatal(f);
  detail::ParkedScope parked;
  auto r = rt::block_on(runtime, std::move(task));
  if (!r) return std::nullopt;
  return std::optional<T>(std::move(*r));
}

}  // namespace zav::ffi
