// Adapter: the one backend an event bus writes batches to and reads events
// back from.
//
// Calling order: construct, `init` with exclusive access, then any of the
// other operations from many tasks at once (implementations are safe for
// concurrent use after `init`), then `flush` and `shutdown` once when the bus
// shuts down. Every asynchronous operation yields its result once; the bus
// bounds each by its adapter time-out and, when that runs out, abandons the
// operation by destroying it, so an implementation must leave its own state
// consistent at every suspension point. The adapter must stay alive until
// an operation it started has completed or been abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter_error.h"
#include "bus/batch.h"
#include "bus/task.h"

namespace zav::bus {

// One event as an adapter returns it from a poll.
struct StoredEvent {
  std::string id;  // orders the shard's events; a poll cursor position
  std::optional<std::string> dedup_id;
  base::Bytes raw;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
  friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

// Losses on a backend's receiving side, each total since it was built.
struct ReceiveLosses {
  uint64_t events_refused = 0;     // arrived, but over the backend's inbound limit
  uint64_t datagrams_dropped = 0;  // dropped by the OS before the backend read them
};

struct ShardPollResult {
  std::vector<StoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
};

using AdapterResult = base::Result<void, AdapterError>;
using ShardPollOutcome = base::Result<ShardPollResult, AdapterError>;

// One shard's part of a poll: what `poll_shard` takes.
struct ShardRead {
  uint16_t shard_id = 0;
  std::optional<std::string> from_id;
  size_t limit = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Prepares the backend; a repeated call is accepted.
  virtual Task<AdapterResult> init() = 0;
  // Stores every event of the batch; success means it was handed over. The
  // same batch may arrive again after a failure or a time-out.
  virtual Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) = 0;
  // Pushes out whatever the adapter itself still buffers.
  virtual Task<AdapterResult> flush() = 0;
  // Stops the adapter; data operations may be refused with Shutdown after it.
  virtual Task<AdapterResult> shutdown() = 0;
  // Up to `limit` events of the shard strictly after `from_id` (from the
  // start without one), in the shard's order.
  virtual Task<base::Result<ShardPollResult, AdapterError>> poll_shard(
      uint16_t shard_id, std::optional<std::string> from_id, size_t limit) = 0;
  // Several shard reads of one poll; one outcome per read, in their order.
  // By default each goes through `poll_shard`, all at once; a backend that
  // can answer them in one round trip does so.
  virtual Task<std::vector<ShardPollOutcome>> poll_shards(std::vector<ShardRead> reads);
  // A short fixed name of the adapter kind.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Whether the adapter is initialised and its backend answers now; never fails.
  virtual Task<bool> is_healthy() = 0;
  // The largest event, in bytes, the backend can carry; none when it takes
  // any. The bus refuses larger events at ingest. Read once, after `init`.
  [[nodiscard]] virtual std::optional<size_t> max_event_size() const { return std::nullopt; }
  // Events of batches the bus gave up (their last attempt's outcome
  // unknown) that the backend turned out to hold after all, a total since
  // it was built; 0 for backends that never find out.
  [[nodiscard]] virtual uint64_t recovered_events() const { return 0; }
  // What a backend that receives events from elsewhere lost on the way in;
  // nothing for the others.
  [[nodiscard]] virtual ReceiveLosses receive_losses() const { return {}; }
};

}  // namespace zav::bus
