// Placeholder entry point; replaced by the module skeleton.
#include <pybind11/pybind11.h>

namespace py = pybind11;

static int zav_exec(PyObject* m) {
  if (PyModule_AddStringConstant(m, "__version__", "0.1.0") < 0) return -1;
  return 0;
}

static PyModuleDef_Slot zav_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(zav_exec)}, {0, nullptr}};
static PyModuleDef zav_def = {PyModuleDef_HEAD_INIT, "_zav", nullptr, 0, nullptr, zav_slots, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zav() { return PyModuleDef_Init(&zav_def); }
