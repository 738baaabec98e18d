// The registration groups of the module, in the order their items appear in
// __all__. Each area's translation unit defines its group's function; the
// table in module.cpp calls them in this order.
#pragma once

#include "registry.h"

namespace zav::python {

void register_event_bus(Registrar& r);
void register_zura(Registrar& r);
void register_identity_and_tokens(Registrar& r);
void register_delegation(Registrar& r);
void register_device_enrollment(Registrar& r);
void register_log_task_memory_state(Registrar& r);
void register_rpc(Registrar& r);
void register_blobs(Registrar& r);
void register_blob_transfers(Registrar& r);
void register_exit_hook(Registrar& r);

// The private `_testing` submodule: hooks for the module's own tests, kept
// out of __all__.
void add_testing_module(py::module_& parent);

}  // namespace zav::python
