// Streams of the asyncio mesh class: the `AsyncZavStream` handle, whose
// sends are awaitables, and the AsyncZavZura methods that open, inspect and
// close streams, which stay synchronous (they only touch the node's maps).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "async_zura.h"
#include "registry.h"
#include "zura/node/stream_api.h"

namespace zav::python {

namespace py = pybind11;

// What open_stream hands to Python: the ids as given, the node (kept alive
// by the handle, unlike its peer session) and the node's handle, whose epoch
// tells a closed and reopened stream from the one this handle opened.
// Immutable.
struct PyAsyncZavStream {
  uint64_t peer_node_id = 0;
  uint64_t stream_id = 0;
  std::shared_ptr<zura::ZuraNode> node;
  zura::StreamHandle stream;

  PyAsyncZavStream(uint64_t peer, uint64_t id, std::shared_ptr<zura::ZuraNode> n, zura::StreamHandle handle)
      : peer_node_id(peer), stream_id(id), node(std::move(n)), stream(handle) {}
  PyAsyncZavStream(const PyAsyncZavStream&) = delete;
  PyAsyncZavStream& operator=(const PyAsyncZavStream&) = delete;
  // Lets go of the node with the interpreter lock released.
  ~PyAsyncZavStream();
};

void add_async_zav_stream_class(Registrar& r);
// Adds open_stream, close_stream and stream_stats.
void add_async_stream_methods(py::class_<PyAsyncZavZura>& c);

}  // namespace zav::python
