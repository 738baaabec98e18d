// The directory area's hand-off of blocking file work to the runtime's
// blocking pool.
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "brimholt/dir/dir_error.h"
#include "brimholt/task.h"
#include "rt/task.h"

namespace zav::brimholt {

// Files up to this size are read and written in the task itself.
inline constexpr uint64_t kInlineIoBytes = 262'144;
// Bytes of file content in flight, each file counted at most kMaxWeight.
inline constexpr uint64_t kByteBudget = 8'388'608;
inline constexpr uint64_t kMaxWeight = 4'194'304;

template <class T>
using DirResult = base::Result<T, DirError>;

// Runs `fn` (returning a DirResult) on the blocking pool; a job that cannot
// deliver its result is an Io error with the runtime's text. Callers pass a
// named lambda: g++ 12 mishandles a capturing lambda temporary inside a
// co_await expression.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
Task<DirResult<T>> blocking(F fn) {
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, std::move(fn));
  auto r = co_await job.join();
  if (!r) co_return base::fail(DirError::io(r.error().to_string()));
  co_return std::move(*r);
}

}  // namespace zav::brimholt
