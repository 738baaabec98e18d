// ZavDb: one handle over a tasks adapter, a memories adapter or both, for
// one origin, and the bundle that snapshots them together (snapshot.h). The
// bundle is not one point in time across the two models: each model's
// snapshot is consistent in itself. The workflow model is not part of it.
//
// A handle; copies share the adapters. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mirvan/memories/adapter.h"
#include "mirvan/tasks/adapter.h"
#include "mirvan/zavdb/error.h"
#include "mirvan/zavdb/snapshot.h"

namespace zav::mirvan {

struct ZavDbConfig {
  bool tasks = false;
  bool memories = false;
  // For every model's file.
  pelox::PeloxFileConfig file_config{};

  ZavDbConfig& with_tasks() {
    tasks = true;
    return *this;
  }
  ZavDbConfig& with_memories() {
    memories = true;
    return *this;
  }
};

class ZavDb {
 public:
  // Opens the enabled models (tasks first), each folded through its log.
  // `NoModel` when none is enabled; a model's failure as `Mirvan`, after
  // closing a model already opened. Must be awaited on a runtime.
  [[nodiscard]] static rt::Task<base::Result<ZavDb, ZavDbError>> open(std::shared_ptr<pelox::Pelox> pelox,
                                                                      uint64_t origin_hash, ZavDbConfig config);
  // As `open`, each enabled model resuming its bundle entry (from scratch
  // when the entry is absent); entries of models not enabled are ignored. A
  // bundle that does not decode fails with `Snapshot` and opens nothing.
  [[nodiscard]] static rt::Task<base::Result<ZavDb, ZavDbError>> open_from_snapshot(
      std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> bundle, ZavDbConfig config);

  // `ModelNotIncluded` for a model the handle was opened without.
  [[nodiscard]] base::Result<TasksAdapter, ZavDbError> tasks() const;
  [[nodiscard]] base::Result<MemoriesAdapter, ZavDbError> memories() const;

  // The bundle of every model the handle has, tasks first.
  [[nodiscard]] std::vector<uint8_t> snapshot() const;

 private:
  ZavDb(std::optional<TasksAdapter> tasks, std::optional<MemoriesAdapter> memories)
      : tasks_(std::move(tasks)), memories_(std::move(memories)) {}

  static rt::Task<base::Result<ZavDb, ZavDbError>> open_models(std::shared_ptr<pelox::Pelox> pelox,
                                                               uint64_t origin_hash, ZavDbSnapshot from,
                                                               ZavDbConfig config);

  std::optional<TasksAdapter> tasks_;
  std::optional<MemoriesAdapter> memories_;
};

}  // namespace zav::mirvan
