// What a streaming Python handler talks to its call through:
// `RequestStreamRecv`, the caller's request chunks as a blocking iterator
// with the call's context, and `ResponseSinkSend`, which queues response
// chunks without ever waiting.
//
// The handler adapters (rpc_handlers.h) make one of each per call, over
// cells they share with the Python objects. Both classes are kept off the
// module. Methods run on any thread; each cell has its own lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cancel_guard.h"
#include "rt/semaphore.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/response_sink.h"

namespace zav::python {

namespace py = pybind11;

// The call's request stream. Readers queue on `reading` in arrival order,
// so two threads pulling at once each get a chunk of their own; once the
// upload is over the stream is released and `ended` (or `cancelled`) says
// how. Safe for concurrent use.
struct RequestStreamCell {
  explicit RequestStreamCell(zura::RequestStream s, zura::RpcCancellationToken token)
      : stream(std::move(s)), cancellation(std::move(token)) {}

  rt::AsyncMutex reading;
  std::optional<zura::RequestStream> stream;  // under `reading`
  zura::RpcCancellationToken cancellation;
  bool cancelled = false;                     // under `reading`
};

// The call's response sink; empty once torn down. Safe for concurrent use.
struct ResponseSinkCell {
  explicit ResponseSinkCell(zura::RpcResponseSink s) : sink(std::move(s)) {}

  // Drops the sink: the call's response stream can then end. Later sends
  // report False.
  void tear_down();

  std::mutex mu;
  std::optional<zura::RpcResponseSink> sink;  // under mu
};

// What one call's request stream is made of.
struct RequestStreamParts {
  std::shared_ptr<RequestStreamCell> cell;
  std::shared_ptr<GuardedRuntime> runtime;
  std::shared_ptr<const zura::RpcHeaders> headers;
  uint64_t caller_origin = 0;
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;
};

struct PyRequestStreamRecv : RequestStreamParts {
  explicit PyRequestStreamRecv(RequestStreamParts parts) : RequestStreamParts(std::move(parts)) {}
  PyRequestStreamRecv(PyRequestStreamRecv&&) noexcept = default;
  ~PyRequestStreamRecv();
};

struct PyResponseSinkSend {
  std::shared_ptr<ResponseSinkCell> cell;
};

// Makes the two classes once and keeps them off the module.
void make_handler_stream_classes(py::module_& m);

}  // namespace zav::python
