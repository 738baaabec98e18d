// The module's exception classes and raising them.
//
// Each class is described once by an ExceptionClass and created on first use,
// once per process, as "_zav.<name>" with its docstring and its base
// (Exception or a sibling). Later imports and every raise reuse that class
// object. Safe for concurrent use; get() needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

namespace zav::python {

namespace py = pybind11;

class ExceptionClass {
 public:
  // `base` null means Exception.
  constexpr ExceptionClass(const char* name, const char* doc, const ExceptionClass* base = nullptr)
      : name_(name), doc_(doc), base_(base) {}
  ExceptionClass(const ExceptionClass&) = delete;
  ExceptionClass& operator=(const ExceptionClass&) = delete;

  [[nodiscard]] const char* name() const { return name_; }
  // The class object (borrowed; it lives as long as the process). Throws
  // py::error_already_set with RuntimeError "Failed to initialize new
  // exception type." when the interpreter cannot create it.
  [[nodiscard]] PyObject* get() const;

 private:
  const char* name_;
  const char* doc_;
  const ExceptionClass* base_;
  mutable std::atomic<PyObject*> type_{nullptr};
  mutable std::mutex creating_;
};

using Attributes = std::initializer_list<std::pair<const char*, py::object>>;

// An instance of `type` with `message` as its single argument and the given
// instance attributes (such as `kind`) set on it.
[[nodiscard]] py::object make_exception(py::handle type, std::string_view message, Attributes attrs = {});

// Raises that instance: sets it as the current error and throws
// py::error_already_set for pybind11 to hand to the caller.
[[noreturn]] void raise(py::handle type, std::string_view message, Attributes attrs = {});

// Raises an exception instance made earlier (by make_exception, or handed
// over as a value).
[[noreturn]] void raise_instance(const py::object& exc);

// The classes the module owns itself: channel and stream failures of the mesh
// node bindings.
namespace exc {
extern const ExceptionClass BackpressureError;
extern const ExceptionClass NotConnectedError;
extern const ExceptionClass ChannelError;
extern const ExceptionClass ChannelAuthError;
// Shared with the identity and subnet bindings, which register them.
extern const ExceptionClass IdentityError;
extern const ExceptionClass SubnetProvisionError;
extern const ExceptionClass TokenError;
}  // namespace exc

}  // namespace zav::python
