#include "rpc_errors.h"

#include <fmt/format.h>

#include <vector>

#include "convert.h"

namespace zav::python {

namespace exc {

const ExceptionClass RpcError{
    "RpcError",
    "Base class for every RPC failure. Catch it to handle any failure; catch a subclass for specific "
    "handling."};

const ExceptionClass RpcNoRouteError{
    "RpcNoRouteError",
    "The caller cannot reach the target: the target node id is unknown to the local mesh, the reply-channel "
    "registry is at its cap, or a dispatcher hash collision prevented a fresh registration. Not retryable.",
    &RpcError};

const ExceptionClass RpcTimeoutError{
    "RpcTimeoutError",
    "The caller's deadline elapsed before the server responded. The caller has already published a CANCEL "
    "to the server.",
    &RpcError};

const ExceptionClass RpcServerError{
    "RpcServerError",
    "The server returned a non-Ok status. The status code and the diagnostic message are in the exception "
    "message.",
    &RpcError};

const ExceptionClass RpcTransportError{
    "RpcTransportError",
    "The underlying transport or publish step failed (encryption, congestion and the like). Distinct from "
    "`RpcNoRouteError`; retryable, being usually transient.",
    &RpcError};

const ExceptionClass RpcCodecError{
    "RpcCodecError",
    "Local serialization failure: the request could not be encoded or the response could not be decoded. "
    "A caller-side fault; not retryable.",
    &RpcError};

const ExceptionClass RpcAppError{
    "RpcAppError",
    "Raise inside a serve handler to answer with an application-defined status code (for example "
    "ZRPC_TYPED_BAD_REQUEST = 0x8000): `RpcAppError(code, body)` becomes status `code` with `body` as the "
    "response body. Codes below 10 are the protocol's own statuses and are answered as a handler failure.",
    &RpcError};

const ExceptionClass RpcCancelledError{
    "RpcCancelledError",
    "The call was cancelled mid-flight through `Cancellable.cancel()`; CANCEL has been published to the "
    "server, whose handler observes its cancellation token. A streaming handler reading its request stream "
    "gets it when the caller cancels. Terminal; not retryable.",
    &RpcError};

const ExceptionClass RpcCapabilityDeniedError{
    "RpcCapabilityDeniedError",
    "The capability-auth gate denied the call: the target's signed `CapabilityAnnouncement` does not list "
    "the tag \"zrpc:\" followed by the service, or lists it with allow-lists the caller does not match. "
    "Only a fresh, more permissive announcement from the target can change the verdict.",
    &RpcError};

}  // namespace exc

void add_rpc_exceptions(Registrar& r) {
  for (const ExceptionClass* cls :
       {&exc::RpcError, &exc::RpcNoRouteError, &exc::RpcTimeoutError, &exc::RpcServerError,
        &exc::RpcTransportError, &exc::RpcCodecError, &exc::RpcAppError, &exc::RpcCancelledError,
        &exc::RpcCapabilityDeniedError})
    r.add_exception(*cls);
}

std::string rpc_error_message(const zura::RpcError& e) {
  using K = zura::RpcErrorKind;
  switch (e.kind) {
    case K::NoRoute:
      return fmt::format("zrpc:no_route: target={:#x} reason={}", e.target, e.message);
    case K::Timeout:
      return fmt::format("zrpc:timeout: elapsed_ms={}", e.elapsed_ms);
    case K::ServerStatus:
      return fmt::format("zrpc:server_error: status=0x{:04x} message={}", e.status, e.message);
    case K::Transport:
      return "zrpc:transport: " + e.transport.to_string();
    case K::Codec:
      return fmt::format("zrpc:{}: {}", e.direction == zura::CodecDirection::Encode ? "codec_encode" : "codec_decode",
                         e.message);
    case K::CapabilityDenied:
      return fmt::format("zrpc:capability_denied: target={:#x} capability={}", e.target, e.message);
    case K::Cancelled:
      return "zrpc:cancelled: call cancelled by caller";
  }
  return "zrpc:" + e.to_string();
}

PyObject* rpc_error_class(const zura::RpcError& e) {
  using K = zura::RpcErrorKind;
  switch (e.kind) {
    case K::NoRoute: return exc::RpcNoRouteError.get();
    case K::Timeout: return exc::RpcTimeoutError.get();
    case K::ServerStatus: return exc::RpcServerError.get();
    case K::Transport: return exc::RpcTransportError.get();
    case K::Codec: return exc::RpcCodecError.get();
    case K::CapabilityDenied: return exc::RpcCapabilityDeniedError.get();
    case K::Cancelled: return exc::RpcCancelledError.get();
  }
  return exc::RpcError.get();
}

py::object rpc_error_to_pyerr(const zura::RpcError& error) {
  return make_exception(rpc_error_class(error), rpc_error_message(error));
}

void raise_rpc_error(const zura::RpcError& error) { raise(rpc_error_class(error), rpc_error_message(error)); }

void raise_rpc_base(std::string_view message) { raise(exc::RpcError.get(), message); }

void raise_wait_error(const rt::BlockOnError& error) {
  if (error.kind == rt::BlockOnErrorKind::in_runtime) {
    raise(PyExc_RuntimeError, "a blocking RPC method cannot wait on a runtime worker thread");
  }
  raise(PyExc_RuntimeError, "rpc wait failed: " + error.to_string());
}

base::Bytes bytes_like(py::handle value) {
  PyObject* p = value.ptr();
  if (PyBytes_Check(p)) {
    return base::Bytes::copy_from(std::string_view(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p))));
  }
  if (PyByteArray_Check(p)) {
    return base::Bytes::copy_from(
        std::string_view(PyByteArray_AS_STRING(p), static_cast<size_t>(PyByteArray_GET_SIZE(p))));
  }
  if (PyUnicode_Check(p) || !PySequence_Check(p)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to bytes", Py_TYPE(p)->tp_name);
    throw py::error_already_set();
  }
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(p, "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as a byte", Py_TYPE(item)->tp_name);
      throw py::error_already_set();
    }
    long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0 || v > 255) {
      PyErr_Format(PyExc_OverflowError, "byte value %ld is not in range(0, 256)", v);
      throw py::error_already_set();
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return base::Bytes(std::move(out));
}

namespace {

// The conversion of one argument of an application error; nothing when it
// does not fit, with no error left set.
std::optional<uint16_t> app_code(PyObject* item) {
  if (!PyLong_Check(item)) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (v < 0 || v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<base::Bytes> app_body(PyObject* item) {
  if (!PyUnicode_Check(item)) {
    try {
      return bytes_like(item);
    } catch (py::error_already_set&) {
      // falls through to the text form, which refuses it too
    }
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return base::Bytes::copy_from(std::string_view(utf8, static_cast<size_t>(size)));
}

}  // namespace

std::optional<std::pair<uint16_t, base::Bytes>> extract_app_error(py::handle exception) noexcept {
  try {
    int is_app = PyObject_IsInstance(exception.ptr(), exc::RpcAppError.get());
    if (is_app != 1) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyObject* args = PyObject_GetAttrString(exception.ptr(), "args");
    if (args == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto owned = py::reinterpret_steal<py::object>(args);
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 2) return std::nullopt;
    auto code = app_code(PyTuple_GET_ITEM(args, 0));
    if (!code) return std::nullopt;
    auto body = app_body(PyTuple_GET_ITEM(args, 1));
    if (!body) return std::nullopt;
    return std::pair{*code, std::move(*body)};
  } catch (...) {
    // Not an application error the adapters can use.
    PyErr_Clear();
  }
  return std::nullopt;
}

std::string exception_text(py::handle exception) noexcept {
  std::string name = "<unknown>";
  try {
    PyObject* qual = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__qualname__");
    if (qual != nullptr && PyUnicode_Check(qual)) {
      if (const char* s = PyUnicode_AsUTF8(qual)) name = s;
    }
    Py_XDECREF(qual);
    PyErr_Clear();
    PyObject* str = PyObject_Str(exception.ptr());
    if (str == nullptr) {
      PyErr_Clear();
      return name + ": <exception str() failed>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    std::string text = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(size)) : "<exception str() failed>";
    Py_DECREF(str);
    PyErr_Clear();
    return name + ": " + text;
  } catch (...) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
}

}  // namespace zav::python
