// The module's entry point: multi-phase initialisation of `_zav`.
//
// PyInit__zav only hands the definition to the interpreter; executing the
// module (on every import, including a re-import after `del sys.modules[...]`)
// builds the shared runtime once per process and then adds every item, group
// by group, in the order of the table below.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "aggregator.h"
#include "blob.h"
#include "async_zura.h"
#include "bridge.h"
#include "dispatcher.h"
#include "exceptions.h"
#include "gil.h"
#include "identity.h"
#include "groups.h"
#include "mirvan_memories.h"
#include "pelox.h"
#include "placement.h"
#include "registry.h"
#include "rpc_async_client.h"
#include "ulbrin.h"
#include "zura.h"
#include "zura_caps.h"
#include "zura_channels.h"
#include "zura_islands.h"
#include "zura_nat.h"
#include "zura_streams.h"
#include "zura_tools.h"
#include "zav/zav.h"

namespace zav::python {
namespace {

struct Group {
  const char* name;
  void (*add)(Registrar&);  // null: nothing of this group is built yet
};

// The fixed order of the module's items. A later area fills in its entry.
constexpr Group kGroups[] = {
    {"event bus", register_event_bus},
    {"zura node", register_zura},
    {"consent and pins", nullptr},
    {"mcp tool functions", nullptr},
    {"capability gateway and payments", nullptr},
    {"identity and tokens", register_identity_and_tokens},
    {"delegation", register_delegation},
    {"device enrollment", register_device_enrollment},
    {"organisations", nullptr},
    {"subnets", nullptr},
    {"publication", nullptr},
    {"log, task, memory, workflow and database state", register_log_task_memory_state},
    {"rpc", register_rpc},
    {"blobs", register_blobs},
    {"blob and directory transfers", register_blob_transfers},
    {"interpreter-exit hook", register_exit_hook},
    {"compute daemons and migration", nullptr},
    {"daemon groups", nullptr},
    {"query engine", register_query_engine},
    {"daemon runtime", nullptr},
    {"aggregator and fold-query clients", register_aggregator_clients},
    {"admin console", nullptr},
};
static_assert(std::size(kGroups) == 22);

int exec_module(PyObject* m) noexcept {
  try {
    // Docstrings carry their own text signatures; pybind11's would come first.
    py::options options;
    options.disable_function_signatures();

    drain_released();
    init_shared_runtime();

    auto module = py::reinterpret_borrow<py::module_>(m);
    module.attr("__version__") = zav_version();
    Registrar registrar(module);
    for (const Group& g : kGroups) {
      if (g.add != nullptr) g.add(registrar);
    }
    add_testing_module(module);
    {
      py::module_ testing = module.attr("_testing");
      add_dispatch_testing(testing);
      add_cancel_guard_testing(testing);
      add_capability_testing(testing);
      add_channel_testing(testing);
      add_island_testing(testing);
      add_tool_testing(testing);
      add_nat_testing(testing);
      add_placement_testing(testing);
      add_async_zura_testing(testing);
      add_rpc_async_testing(testing);
      add_log_state_testing(testing);
      add_ulbrin_testing(testing);
      add_blob_testing(testing);
    }
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error while initialising _zav");
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    // Claiming to run without the interpreter lock is only sound once the
    // binding layer itself is safe for free threading.
#if PYBIND11_VERSION_HEX >= 0x020D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_zav",
    "Zav Python module.",
    0,        // no per-module state
    nullptr,  // no method table: functions are added while the module executes
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Items the module owns itself.

void register_zura(Registrar& r) {
  add_zav_zura_class(r);
  add_zav_stream_classes(r);
  add_async_zura_classes(r);
  r.add_exception(exc::BackpressureError);
  r.add_exception(exc::NotConnectedError);
  r.add_exception(exc::ChannelError);
  r.add_exception(exc::ChannelAuthError);
}

// Every adapter registration goes, whoever made it, while the interpreter can
// still release the Python objects they hold.
void drain_blob_adapters() { drain_blob_registry(); }

// Runs at interpreter exit without being an attribute of the module.
void register_exit_hook(Registrar& r) {
  py::cpp_function hook(&drain_blob_adapters, py::name("_drain_blob_adapters"),
                        py::scope(r.module()));
  py::module_::import("atexit").attr("register")(hook);
}

void register_identity_and_tokens(Registrar& r) {
  add_normalize_gpu_vendor(r);
  add_identity_items(r);
}

void register_delegation(Registrar& r) {
  add_delegation_items(r);
  r.add_constant("GATEWAY_DELEGATION_CHANNEL", "zav.mcp.capability-invoke");
}

void register_device_enrollment(Registrar& r) { add_enrollment_items(r); }

// The memory, workflow and database classes of this group come later.
void register_log_task_memory_state(Registrar& r) {
  add_async_tool_watch_iter_class(r);
  add_log_manager_classes(r);
  add_log_file_classes(r);
  add_task_classes(r);
  add_memory_classes(r);
  add_workflow_classes(r);
  add_zavdb_class(r);
}

void register_blobs(Registrar& r) {
  r.add_constant("BRIMHOLT_BLOB_TREE_SUPPORTED", "brimholt:blob-tree-supported");
  r.add_constant("BRIMHOLT_BLOB_CDC_SUPPORTED", "brimholt:blob-cdc-supported");
  r.add_constant("BRIMHOLT_BLOB_ERASURE_SUPPORTED", "brimholt:blob-erasure-supported");
  r.add_constant("BRIMHOLT_BLOB_BANDWIDTH_CLASS_SUPPORTED", "brimholt:blob-bandwidth-class-supported");
  add_blob_value_classes(r);
  add_blob_adapter_functions(r);
  add_zura_blob_adapter_classes(r);
}

void register_blob_transfers(Registrar& r) {
  add_transfer_items(r);
  add_blob_transfer_functions(r);
  add_dir_transfer_functions(r);
}

}  // namespace zav::python

PyMODINIT_FUNC PyInit__zav(void) { return PyModuleDef_Init(&zav::python::kModule); }
