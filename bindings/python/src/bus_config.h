// The constructor arguments of the Python event-bus class `Zav`, converted
// and turned into the bus configuration with the class's messages.
//
// Interpreter lock held; failures raise (throw py::error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bus/backends/adapter_factory.h"

namespace zav::python {

namespace py = pybind11;

inline constexpr std::array<const char*, 30> kZavArgNames = {
    "num_shards",
    "ring_buffer_capacity",
    "backpressure_mode",
    "redis_url",
    "redis_prefix",
    "redis_pipeline_size",
    "redis_pool_size",
    "redis_connect_timeout_ms",
    "redis_command_timeout_ms",
    "redis_max_stream_len",
    "jetstream_url",
    "jetstream_prefix",
    "jetstream_connect_timeout_ms",
    "jetstream_request_timeout_ms",
    "jetstream_max_messages",
    "jetstream_max_bytes",
    "jetstream_max_age_ms",
    "jetstream_replicas",
    "zav_bind_addr",
    "zav_peer_addr",
    "zav_psk",
    "zav_role",
    "zav_peer_public_key",
    "zav_secret_key",
    "zav_public_key",
    "zav_reliability",
    "zav_heartbeat_interval_ms",
    "zav_session_timeout_ms",
    "zav_batched_io",
    "zav_packet_pool_size",
};

// One slot per name above, in that order; null or None: not supplied.
using ZavArgs = std::array<py::object, kZavArgNames.size()>;

// Binds `args` and `kwargs` of a call to the names above, as the interpreter
// binds a Python signature of thirty optional parameters.
[[nodiscard]] ZavArgs bind_zav_args(const py::args& args, const py::kwargs& kwargs);

// Size keywords beyond these are refused before anything is allocated.
inline constexpr uint64_t kMaxRingBufferCapacity = uint64_t{1} << 32;
// Ring cells of all shards together.
inline constexpr uint64_t kMaxRingCells = uint64_t{1} << 36;
inline constexpr uint64_t kMaxRedisPipelineSize = 1'000'000;
inline constexpr uint64_t kMaxRedisPoolSize = 1024;
inline constexpr uint64_t kMaxRedisStreamLen = (uint64_t{1} << 63) - 1;

// What a bus is built from: the checked configuration and the adapter it
// names, made without any input or output.
struct ZavSetup {
  bus::EventBusConfig config;
  std::unique_ptr<bus::Adapter> adapter;
};

// Converts every supplied argument, then builds the configuration and its
// adapter: ValueError for refused arguments and settings (the adapter's own
// refusals included), RuntimeError for JetStream.
[[nodiscard]] ZavSetup zav_setup_from_args(const ZavArgs& args);

}  // namespace zav::python
