// Streams of the blocking mesh class: the `ZavStream` handle, the
// `ZavStreamStats` snapshot, the ZavZura methods that open, inspect, close
// and send on streams, and the small parsers and converters the channel
// methods share with them.
//
// Everything here needs the interpreter lock, except `run_unlocked`, which
// lets go of it for the wait.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "registry.h"
#include "rt/task.h"
#include "zura.h"
#include "zura/node/stream_api.h"

namespace zav::python {

namespace py = pybind11;

// What open_stream hands to Python: the ids as given and the node's handle.
// Immutable; it holds no reference to the mesh or its node.
struct PyZavStream {
  uint64_t peer_node_id = 0;
  uint64_t stream_id = 0;
  zura::StreamHandle stream;
};

// Adds `ZavStream` and `ZavStreamStats` to the module (in that order).
void add_zav_stream_classes(Registrar& r);
// Adds open_stream, close_stream, stream_stats and the three sends.
void add_stream_methods(py::class_<PyZavZura>& c);

// Shared with the awaitable twins (async_zura_streams.h).

inline constexpr uint32_t kSendBlockingRetries = 4096;

// The default of a keyword for which None is not the same as leaving it
// out (`window_bytes=...`).
[[nodiscard]] py::handle omitted();

// open_stream's arguments, converted in signature order; `config()` then
// reads the reliability (ValueError for an unknown mode).
struct OpenStreamArgs {
  uint64_t peer_node_id = 0;
  uint64_t stream_id = 0;
  std::optional<std::string_view> reliability;  // views the argument's text
  uint32_t window_bytes = zura::DEFAULT_STREAM_WINDOW_BYTES;
  uint8_t fairness_weight = 1;
  [[nodiscard]] zura::StreamConfig config() const;
};
[[nodiscard]] OpenStreamArgs open_stream_args(py::handle peer_node_id, py::handle stream_id, py::handle reliability,
                                              py::handle window_bytes, py::handle fairness_weight);

// close_stream: removes the stream from the peer's session, if both exist.
void close_stream_of(const zura::ZuraNode& node, uint64_t peer_node_id, uint64_t stream_id);
// stream_stats: a ZavStreamStats, or None for an unknown peer or stream.
[[nodiscard]] py::object stream_stats_of(const zura::ZuraNode& node, uint64_t peer_node_id, uint64_t stream_id);

// Runs `task` on `runtime` to its end with the interpreter lock let go.
// The caller keeps its borrow of the mesh and the strong references the task
// uses for the whole wait. Refused (kind in_runtime) on a reactor thread.
template <class T>
base::Result<T, rt::BlockOnError> run_unlocked(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  py::gil_scoped_release unlocked;
  return rt::block_on(runtime, std::move(task));
}

// A sequence other than a str whose items are bytes, bytearray or
// sequences of integers 0..255, each copied into its own buffer.
[[nodiscard]] std::vector<base::Bytes> to_byte_strings(py::handle value, const char* argument);

// None: fire-and-forget; otherwise exactly "fire_and_forget" or "reliable",
// else ValueError.
[[nodiscard]] zura::Reliability parse_reliability(std::optional<std::string_view> text);
// The same two words, else ChannelError "channel: invalid reliability ...".
[[nodiscard]] zura::Reliability parse_reliability_cfg(std::string_view text);
// The exception a failed stream send raises.
[[nodiscard]] py::object stream_error_to_py(const zura::StreamError& error);

}  // namespace zav::python
