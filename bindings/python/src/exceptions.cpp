#include "exceptions.h"

#include <string>

namespace zav::python {

PyObject* ExceptionClass::get() const {
  if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
  PyObject* base = base_ != nullptr ? base_->get() : PyExc_Exception;
  // Wait for a creator on another thread without the interpreter lock, which
  // that thread may need; every waiter releases the lock before it queues here.
  {
    py::gil_scoped_release unlocked;
    creating_.lock();
  }
  std::lock_guard lock(creating_, std::adopt_lock);
  if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
  std::string qualified = std::string("_zav.") + name_;
  PyObject* t = PyErr_NewExceptionWithDoc(qualified.c_str(), doc_, base, nullptr);
  if (t == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    throw py::error_already_set();
  }
  type_.store(t, std::memory_order_release);
  return t;
}

py::object make_exception(py::handle type, std::string_view message, Attributes attrs) {
  py::object exc = type(py::str(message.data(), message.size()));
  for (const auto& [name, value] : attrs) exc.attr(name) = value;
  return exc;
}

void raise(py::handle type, std::string_view message, Attributes attrs) {
  py::object exc = make_exception(type, message, attrs);
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

void raise_instance(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

namespace exc {

const ExceptionClass BackpressureError{
    "BackpressureError",
    "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent "
    "\xe2\x80\x94 decide whether to drop, retry, or buffer at the app layer. See send_with_retry / "
    "send_blocking for two built-in policies."};

const ExceptionClass NotConnectedError{
    "NotConnectedError",
    "Raised when a stream's peer session is gone (never connected, disconnected, or the stream was closed)."};

const ExceptionClass ChannelError{
    "ChannelError",
    "Raised when a channel operation fails for a reason other than auth: invalid name / visibility, "
    "unknown channel, rate limit, transport failure. Authorization-specific rejections raise the subclass "
    "`ChannelAuthError`."};

const ExceptionClass ChannelAuthError{
    "ChannelAuthError",
    "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. "
    "Subclass of `ChannelError`.",
    &ChannelError};

const ExceptionClass IdentityError{
    "IdentityError",
    "Raised when an identity, key, token or subnet argument is refused; the message starts with \"identity: \"."};

const ExceptionClass SubnetProvisionError{
    "SubnetProvisionError",
    "Raised when subnet provisioning input is refused. The message is \"subnet:\" followed by the reason, "
    "which the `kind` attribute holds."};

const ExceptionClass TokenError{
    "TokenError",
    "Raised when a permission token fails validation; the message has the form \"token: <kind>\"."};

}  // namespace exc
}  // namespace zav::python
