// ShardManager: the bus's fixed set of shards, the choice of a shard for an
// event, and the backpressure modes applied when a ring is full.
//
// Safe for concurrent use. The shard table is built once and never replaced,
// so callers read it without any lock; each shard has its own lock and no
// code path holds two of them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "bus/config.h"
#include "bus/event.h"
#include "bus/shard/shard.h"

namespace zav::bus {

// floor(hash * n / 2^64): spreads hashes evenly over [0, n).
[[nodiscard]] inline uint64_t shard_for_hash(uint64_t hash, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
}

struct U16IdentityHasher {
  size_t operator()(uint16_t v) const noexcept { return v; }
};

// Immutable once built.
class ShardTable {
 public:
  explicit ShardTable(std::vector<std::shared_ptr<LockedShard>> shards);

  [[nodiscard]] size_t size() const { return shards_.size(); }
  [[nodiscard]] const std::vector<std::shared_ptr<LockedShard>>& shards() const { return shards_; }
  [[nodiscard]] const std::vector<std::shared_ptr<ShardCounters>>& counters() const { return counters_; }
  [[nodiscard]] const std::unordered_map<uint16_t, size_t, U16IdentityHasher>& positions() const {
    return positions_;
  }

 private:
  std::vector<std::shared_ptr<LockedShard>> shards_;
  std::vector<std::shared_ptr<ShardCounters>> counters_;
  std::unordered_map<uint16_t, size_t, U16IdentityHasher> positions_;
};

// "invalid scaling policy: <config error text>".
struct ScalingError {
  std::string message;
  [[nodiscard]] std::string to_string() const { return "invalid scaling policy: " + message; }
};

struct MappedShard {
  uint16_t shard_id = 0;
  bool active = true;
  double load = 0.0;
};

// The shards eligible for new events.
struct SelectionTable {
  std::vector<uint16_t> shard_ids;
};

// Scaling records. Nothing in the system changes them after construction,
// so the selection table is fixed too and producers read it without any
// synchronisation.
class ShardMapper {
 public:
  ShardMapper(ScalingPolicy policy, uint16_t num_shards);

  [[nodiscard]] const ScalingPolicy& policy() const { return policy_; }
  [[nodiscard]] const SelectionTable& selection() const { return *selection_; }

 private:
  static std::shared_ptr<const SelectionTable> compute(const std::vector<MappedShard>& shards);

  ScalingPolicy policy_;
  mutable std::shared_mutex mu_;
  std::vector<MappedShard> shards_;  // under mu_
  std::shared_ptr<const SelectionTable> selection_;
};

class ShardManager {
 public:
  ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode);
  static base::Result<std::unique_ptr<ShardManager>, ScalingError> with_mapper(
      uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode, ScalingPolicy policy);

  // floor(hash * n / 2^64) over the shards, or over the selection table with
  // a mapper (0xFFFF, which no shard has, when that table is empty).
  [[nodiscard]] uint16_t select_shard_by_hash(uint64_t hash) const;
  // The shard's place in the table, or -1.
  [[nodiscard]] ptrdiff_t position_of(uint16_t shard_id) const {
    if (!mapper_) return shard_id < table_->size() ? static_cast<ptrdiff_t>(shard_id) : -1;
    // Shards are built with ids 0..n-1 in order, so the map is the identity.
    if (shard_id < table_->size()) return static_cast<ptrdiff_t>(shard_id);
    auto it = table_->positions().find(shard_id);
    return it == table_->positions().end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  [[nodiscard]] const ShardTable& table() const { return *table_; }

  // With the shard's lock held by the caller. Reads the clock once.
  [[nodiscard]] base::Result<IngestResult, IngestionError> push_with_backpressure(
      Shard& shard, uint16_t shard_id, base::Bytes& payload) const {
    return push_with_backpressure(shard, shard_id, payload, shard.timestamps().elapsed());
  }
  // The same with a reading of the shard's clock taken under the same lock
  // (one reading may serve a whole bucket of pushes).
  [[nodiscard]] base::Result<IngestResult, IngestionError> push_with_backpressure(
      Shard& shard, uint16_t shard_id, base::Bytes& payload, uint64_t elapsed) const;
  // The parsed-event road: compact sorted JSON, hash, shard, push.
  [[nodiscard]] base::Result<IngestResult, IngestionError> ingest(const Event& event) const;

  [[nodiscard]] std::vector<uint16_t> shard_ids() const;
  [[nodiscard]] bool all_shards_empty() const;
  // Events now held by all rings (each read under its own lock).
  [[nodiscard]] uint64_t queued_events() const;
  void record_batch_dispatch(uint16_t shard_id) const;
  // `n` more events of the shard's ring delivered or given up.
  void record_settled(uint16_t shard_id, uint64_t n) const;

  [[nodiscard]] BackpressureMode backpressure() const { return mode_; }
  [[nodiscard]] uint64_t ring_capacity() const { return ring_capacity_; }
  [[nodiscard]] uint16_t num_shards() const { return num_shards_; }
  [[nodiscard]] const std::shared_ptr<ShardMapper>& mapper() const { return mapper_; }

 private:
  ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode,
               std::shared_ptr<ShardMapper> mapper);

  BackpressureMode mode_;
  std::shared_ptr<const ShardTable> table_;
  uint64_t ring_capacity_;
  std::shared_ptr<ShardMapper> mapper_;
  uint16_t num_shards_;
};

}  // namespace zav::bus
