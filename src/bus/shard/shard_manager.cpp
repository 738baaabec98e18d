#include "bus/shard/shard_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/xxh3.h"
#include "bus/in_flight.h"

namespace zav::bus {

ShardTable::ShardTable(std::vector<std::shared_ptr<LockedShard>> shards) : shards_(std::move(shards)) {
  counters_.reserve(shards_.size());
  positions_.reserve(shards_.size());
  for (size_t i = 0; i < shards_.size(); ++i) {
    counters_.push_back(shards_[i]->lock()->counters());
    positions_.emplace(shards_[i]->shard_id(), i);
  }
}

ShardMapper::ShardMapper(ScalingPolicy policy, uint16_t num_shards) : policy_(policy) {
  shards_.reserve(num_shards);
  for (uint32_t id = 0; id < num_shards; ++id)
    shards_.push_back(MappedShard{static_cast<uint16_t>(id), true, 0.0});
  std::shared_lock lk(mu_);
  selection_ = compute(shards_);
}

std::shared_ptr<const SelectionTable> ShardMapper::compute(const std::vector<MappedShard>& shards) {
  double lowest = std::numeric_limits<double>::infinity();
  for (const auto& s : shards)
    if (s.active && !std::isnan(s.load) && s.load < lowest) lowest = s.load;
  auto table = std::make_shared<SelectionTable>();
  for (const auto& s : shards)
    if (s.active && std::abs(s.load - lowest) < 0.1) table->shard_ids.push_back(s.shard_id);
  return table;
}

ShardManager::ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode)
    : ShardManager(num_shards, ring_capacity, mode, nullptr) {}

ShardManager::ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode,
                           std::shared_ptr<ShardMapper> mapper)
    : mode_(mode), ring_capacity_(ring_capacity), mapper_(std::move(mapper)), num_shards_(num_shards) {
  std::vector<std::shared_ptr<LockedShard>> shards;
  shards.reserve(num_shards);
  for (uint32_t id = 0; id < num_shards; ++id)
    shards.push_back(std::make_shared<LockedShard>(static_cast<uint16_t>(id), ring_capacity,
                                                   std::make_shared<ShardCounters>()));
  table_ = std::make_shared<ShardTable>(std::move(shards));
}

base::Result<std::unique_ptr<ShardManager>, ScalingError> ShardManager::with_mapper(
    uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode, ScalingPolicy policy) {
  if (policy.max_shards < policy.min_shards) policy.max_shards = policy.min_shards;
  if (policy.max_shards < num_shards) policy.max_shards = num_shards;
  if (auto r = policy.validate(); !r) return base::fail(ScalingError{r.error().to_string()});
  auto mapper = std::make_shared<ShardMapper>(policy, num_shards);
  return std::unique_ptr<ShardManager>(new ShardManager(num_shards, ring_capacity, mode, std::move(mapper)));
}

uint16_t ShardManager::select_shard_by_hash(uint64_t hash) const {
  if (!mapper_) return static_cast<uint16_t>(shard_for_hash(hash, num_shards_));
  const auto& ids = mapper_->selection().shard_ids;
  if (ids.empty()) return 0xFFFF;
  return ids[shard_for_hash(hash, ids.size())];
}

base::Result<IngestResult, IngestionError> ShardManager::push_with_backpressure(
    Shard& shard, uint16_t shard_id, base::Bytes& payload, uint64_t elapsed) const {
  auto r = shard.try_push_raw(payload, elapsed);
  if (r) return IngestResult{shard_id, *r};
  switch (mode_.kind) {
    case BackpressureMode::Kind::DropNewest:
    case BackpressureMode::Kind::FailProducer:
      return base::fail(IngestionError{IngestionErrorKind::Backpressure, {}});
    case BackpressureMode::Kind::Sample:
      return base::fail(IngestionError{IngestionErrorKind::Sampled, {}});
    case BackpressureMode::Kind::DropOldest:
      break;
  }
  // The refusal counted the new event as dropped; the evicted one takes its
  // place in that count.
  auto& ring = shard.ring();
  if (!ring.empty()) {
    ring.drop_front();
    shard.count_eviction();
  }
  auto r2 = shard.try_push_raw(payload, elapsed);
  if (r2) return IngestResult{shard_id, *r2};
  return base::fail(IngestionError{IngestionErrorKind::Backpressure, {}});
}

base::Result<IngestResult, IngestionError> ShardManager::ingest(const Event& event) const {
  std::string text;
  text.reserve(128);
  if (auto w = write_event_json(event.value, text); !w)
    return base::fail(IngestionError{IngestionErrorKind::Serialization, w.error().to_string()});
  uint64_t hash = base::xxh3_64(text);
  uint16_t id = select_shard_by_hash(hash);
  ptrdiff_t pos = position_of(id);
  if (pos < 0) return base::fail(IngestionError{IngestionErrorKind::NoRoutableShard, {}});
  base::Bytes payload(std::move(text));
  auto g = table_->shards()[static_cast<size_t>(pos)]->lock();
  return push_with_backpressure(*g, id, payload);
}

std::vector<uint16_t> ShardManager::shard_ids() const {
  std::vector<uint16_t> ids;
  ids.reserve(table_->size());
  for (const auto& [id, pos] : table_->positions()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ShardManager::all_shards_empty() const {
  for (const auto& s : table_->shards())
    if (!s->lock()->ring().empty()) return false;
  return true;
}

uint64_t ShardManager::queued_events() const {
  uint64_t n = 0;
  for (const auto& s : table_->shards()) n += s->lock()->ring().len();
  return n;
}

void ShardManager::record_settled(uint16_t shard_id, uint64_t n) const {
  ptrdiff_t pos = position_of(shard_id);
  if (pos < 0 || static_cast<size_t>(pos) >= table_->counters().size()) return;
  base::saturating_add(table_->counters()[static_cast<size_t>(pos)]->events_settled, n);
}

void ShardManager::record_batch_dispatch(uint16_t shard_id) const {
  ptrdiff_t pos = position_of(shard_id);
  if (pos < 0 || static_cast<size_t>(pos) >= table_->counters().size()) return;
  base::saturating_add(table_->counters()[static_cast<size_t>(pos)]->batches_dispatched, 1);
}

}  // namespace zav::bus
