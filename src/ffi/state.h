// What the state family's files share: the log manager handle (the tasks,
// memories and workflow adapters open on it) and the common steps of their
// exports.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "ffi/codes.h"
#include "ffi/handle.h"
#include "ffi/runtime.h"
#include "pelox/manager.h"
#include "zav/zav.h"

namespace zav::ffi {

struct ManagerPayload {
  std::shared_ptr<pelox::Pelox> core;
};
using ManagerHandle = Guarded<ManagerPayload>;

// Runs `body(manager)` inside the manager handle.
template <class F>
int32_t on_manager(ZavPelox* h, F&& body) {
  return with_handle(guarded<ManagerHandle>(h), fail_of<int32_t>(HandleKind::PeloxManager),
                     [&](ManagerPayload& m) -> int32_t { return body(m.core); });
}

// Waits on the state runtime for `task`; empty when it did not complete.
template <class T>
std::optional<T> state_block_on(rt::Task<T> task) {
  return block_on(Family::State, family_runtime(Family::State), std::move(task));
}

}  // namespace zav::ffi
