// The memory, workflow and database bundle classes of the state bindings.
#pragma once

#include "registry.h"

namespace zav::python {

// MemoriesAdapter, Memory, MemoryWatchIter, AsyncMemoriesAdapter,
// AsyncMemoryWatchIter.
void add_memory_classes(Registrar& r);
// WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, ShardGroup,
// JoinResult, TriggerEngine, TriggerAction.
void add_workflow_classes(Registrar& r);
// ZavDb; after the task and memory classes, which it opens.
void add_zavdb_class(Registrar& r);

}  // namespace zav::python
