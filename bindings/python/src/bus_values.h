// The value classes of the Python event-bus binding: plain copies, immutable
// once made, safe to read from any thread. Only the library creates them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter.h"
#include "registry.h"

namespace zav::python {

namespace py = pybind11;

// IngestResult(shard_id, timestamp). One is made per ingest call, so it is a
// plain C-API type: a bound class would cost a type look-up, two allocations
// and an instance-registry entry per call.
[[nodiscard]] py::object make_ingest_result(uint16_t shard_id, uint64_t timestamp);

struct PyStats {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
  bus::ReceiveLosses received;
};

struct PyStoredEvent {
  std::string id;
  std::string raw;  // empty when the stored bytes are not UTF-8
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;

  [[nodiscard]] static PyStoredEvent from_core(const bus::StoredEvent& e);
};

struct PyPollResponse {
  std::vector<PyStoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<uint16_t> skipped_shards;
  std::vector<uint16_t> stalled_shards;
};

// Its own copy of the events; the position only moves forward.
struct PyEventIterator {
  std::vector<PyStoredEvent> events;
  size_t position = 0;
};

void add_ingest_result_class(Registrar& r);
void add_stats_class(Registrar& r);
void add_stored_event_class(Registrar& r);
void add_poll_response_class(Registrar& r);

}  // namespace zav::python
