// What the enrollment bindings share with `DelegationChain` and
// `RevocationRegistry`: taking them as arguments and handing chains back.
// Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "sdk/delegation.h"

namespace zav::zura {
class RevocationRegistry;
}

namespace zav::python {

namespace py = pybind11;

// Immutable; the links are copied in and never changed.
struct PyDelegationChain {
  sdk::DelegationChain chain;
};

// The floors behind a Python `RevocationRegistry`; every reference to one
// object reaches the same map.
struct PyRevocationRegistry {
  std::shared_ptr<zura::RevocationRegistry> registry;
};

// A new Python `DelegationChain` holding `chain`.
[[nodiscard]] py::object wrap_chain(sdk::DelegationChain chain);
// Arguments of those classes (or subclasses), borrowed for as long as
// `value`.
[[nodiscard]] const sdk::DelegationChain& to_chain(py::handle value, const char* argument);
[[nodiscard]] const zura::RevocationRegistry& to_registry(py::handle value, const char* argument);

}  // namespace zav::python
