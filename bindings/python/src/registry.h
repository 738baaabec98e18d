// Adding the module's items: classes, functions, exception classes and string
// constants, each under its name, with __all__ listing them in the order they
// were added.
//
// The module is built by multi-phase initialisation, so a second import in the
// same process (after `del sys.modules[...]`) executes it again on a fresh
// module object. pybind11 registers a C++ type only once per process, so class
// objects are created at the first execution and re-added from a cache later.
// Everything here runs with the interpreter lock held, during module execution.
#pragma once

#include <pybind11/pybind11.h>

#include <typeindex>
#include <utility>

#include "exceptions.h"

namespace zav::python {

namespace py = pybind11;

namespace detail {
// The class object created earlier for `type`, or an empty handle.
py::handle cached_class(std::type_index type);
void cache_class(std::type_index type, py::handle cls);
// Copies the class's `__doc__`, set by `define`, into the type's own doc
// slot, from which Python reads a class's `__text_signature__` (the
// "Name(sig)\n--\n\n" header a constructor's docstring starts with).
void sync_type_doc(py::handle cls);
}  // namespace detail

// The class object bound to T, created and defined the first time and taken
// from the cache after that; it is set as `name` on `scope` either way.
// `define` receives the py::class_<T, Options...> to add methods to.
template <class T, class... Options, class Define>
py::handle add_class_to(py::module_& scope, const char* name, Define&& define) {
  py::handle cls = detail::cached_class(typeid(T));
  if (!cls) {
    py::class_<T, Options...> c(scope, name);
    define(c);
    cls = c;
    detail::sync_type_doc(cls);
    detail::cache_class(typeid(T), cls);
  }
  scope.attr(name) = cls;
  return cls;
}

class Registrar {
 public:
  explicit Registrar(py::module_ module);

  [[nodiscard]] py::module_& module() { return module_; }

  template <class T, class... Options, class Define>
  void add_class(const char* name, Define&& define) {
    py::handle cls = add_class_to<T, Options...>(module_, name, std::forward<Define>(define));
    append_name(name);
    module_.attr(name) = cls;
  }

  // `f` is defined with pybind11's extras (py::arg(...), the docstring). The
  // docstring starts with the text signature: "name(sig)\n--\n\n".
  template <class Func, class... Extra>
  void add_function(const char* name, Func&& f, const Extra&... extra) {
    append_name(name);
    module_.def(name, std::forward<Func>(f), extra...);
  }

  // A type made with the C API, listed like the bound classes.
  void add_type(const char* name, py::handle type);
  void add_exception(const ExceptionClass& cls);
  void add_constant(const char* name, const char* value);

 private:
  void append_name(const char* name);

  py::module_ module_;
  py::object all_;  // created at the first addition
};

}  // namespace zav::python
