#include "convert.h"

namespace zav::python {
namespace {

std::string type_name(py::handle value) {
  PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(value.ptr())->tp_name;
  }
  return py::reinterpret_steal<py::str>(name).cast<std::string>();
}

[[noreturn]] void raise_with_note(const char* argument) {
  add_argument_note(argument);
  throw py::error_already_set();
}

// The index of `value` as an int object, or the interpreter's TypeError.
py::object index_of(py::handle value, const char* argument) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) raise_with_note(argument);
  return py::reinterpret_steal<py::object>(index);
}

}  // namespace

void add_argument_note(const char* argument) noexcept {
  std::string note = std::string("while processing '") + argument + "'";
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
  if (value == nullptr) return;
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
#endif
  PyObject* r = value != nullptr ? PyObject_CallMethod(value, "add_note", "s", note.c_str()) : nullptr;
  if (r == nullptr) {
    PyErr_Clear();  // the original error matters more than its note
  } else {
    Py_DECREF(r);
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyErr_Restore(type, value, traceback);
#endif
}

void raise_not_instance(py::handle value, const char* expected, const char* argument) {
  std::string msg = value.is_none() ? std::string("'None' is not an instance of '") + expected + "'"
                                    : "'" + type_name(value) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  raise_with_note(argument);
}

uint64_t to_u64(py::handle value, const char* argument) {
  py::object index = index_of(value, argument);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_with_note(argument);
  return v;
}

int64_t to_i64(py::handle value, const char* argument) {
  py::object index = index_of(value, argument);
  long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) raise_with_note(argument);
  return v;
}

void detail::raise_out_of_range(const char* argument) {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  raise_with_note(argument);
}

std::string_view to_bytes(py::handle value, const char* argument) {
  if (!PyBytes_Check(value.ptr())) raise_not_instance(value, "bytes", argument);
  return {PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))};
}

std::string_view to_str(py::handle value, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) raise_not_instance(value, "str", argument);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) raise_with_note(argument);
  return {utf8, static_cast<size_t>(size)};
}

std::optional<std::string> to_optional_str(py::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  return std::string(to_str(value, argument));
}

}  // namespace zav::python
