#include "registry.h"

#include <cstring>
#include <unordered_map>

namespace zav::python {
namespace detail {
namespace {

// Class objects live as long as the process; the map holds one reference to
// each and is never destroyed. Guarded by the interpreter lock.
std::unordered_map<std::type_index, PyObject*>& classes() {
  static auto* map = new std::unordered_map<std::type_index, PyObject*>;
  return *map;
}

}  // namespace

py::handle cached_class(std::type_index type) {
  auto it = classes().find(type);
  return it == classes().end() ? py::handle() : py::handle(it->second);
}

void cache_class(std::type_index type, py::handle cls) { classes().emplace(type, cls.inc_ref().ptr()); }

void sync_type_doc(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* doc = PyDict_GetItemString(type->tp_dict, "__doc__");  // borrowed
  if (doc == nullptr || !PyUnicode_Check(doc)) return;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(doc, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  // A heap type frees its doc slot with PyObject_Free.
  auto* copy = static_cast<char*>(PyObject_Malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text, static_cast<size_t>(size) + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  PyType_Modified(type);
}

}  // namespace detail

Registrar::Registrar(py::module_ module) : module_(std::move(module)) {}

void Registrar::append_name(const char* name) {
  if (!all_) {
    all_ = py::list();
    module_.attr("__all__") = all_;
  }
  all_.cast<py::list>().append(name);
}

void Registrar::add_exception(const ExceptionClass& cls) {
  PyObject* type = cls.get();
  append_name(cls.name());
  module_.attr(cls.name()) = py::handle(type);
}

void Registrar::add_type(const char* name, py::handle type) {
  append_name(name);
  module_.attr(name) = type;
}

void Registrar::add_constant(const char* name, const char* value) {
  append_name(name);
  module_.attr(name) = py::str(value);
}

}  // namespace zav::python
