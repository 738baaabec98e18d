// The workflow adapter behind a workflow handle, for the trigger engine.
#pragma once

#include <optional>

#include "mirvan/workflow/adapter.h"
#include "zav/zav.h"

namespace zav::ffi {

// The handle's adapter (a shared reference); empty for a null or freed
// handle.
[[nodiscard]] std::optional<mirvan::WorkflowAdapter> workflow_of(ZavWorkflow* h);

}  // namespace zav::ffi
