#include "mirvan/zavdb/db.h"

#include <utility>

namespace zav::mirvan {

namespace {

template <class Adapter>
rt::Task<base::Result<Adapter, MirvanAdapterError>> open_one(std::shared_ptr<pelox::Pelox> pelox, uint64_t origin,
                                                             std::optional<ModelSnapshot> entry,
                                                             pelox::PeloxFileConfig file_config) {
  if (!entry) co_return co_await Adapter::open_with_config(std::move(pelox), origin, std::move(file_config));
  co_return co_await Adapter::open_from_snapshot_with_config(std::move(pelox), origin, std::move(entry->state_bytes),
                                                             entry->last_seq, std::move(file_config));
}

}  // namespace

rt::Task<base::Result<ZavDb, ZavDbError>> ZavDb::open_models(std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash,
                                                             ZavDbSnapshot from, ZavDbConfig config) {
  if (!config.tasks && !config.memories) co_return base::fail(ZavDbError::no_model());
  std::optional<TasksAdapter> tasks;
  if (config.tasks) {
    auto t = co_await open_one<TasksAdapter>(pelox, origin_hash, std::move(from.tasks), config.file_config);
    if (!t) co_return base::fail(ZavDbError::from_mirvan(std::move(t.error())));
    tasks.emplace(std::move(*t));
  }
  std::optional<MemoriesAdapter> memories;
  if (config.memories) {
    auto m = co_await open_one<MemoriesAdapter>(pelox, origin_hash, std::move(from.memories), config.file_config);
    if (!m) {
      if (tasks) tasks->close();
      co_return base::fail(ZavDbError::from_mirvan(std::move(m.error())));
    }
    memories.emplace(std::move(*m));
  }
  co_return ZavDb(std::move(tasks), std::move(memories));
}

rt::Task<base::Result<ZavDb, ZavDbError>> ZavDb::open(std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash,
                                                      ZavDbConfig config) {
  return open_models(std::move(pelox), origin_hash, ZavDbSnapshot{}, std::move(config));
}

rt::Task<base::Result<ZavDb, ZavDbError>> ZavDb::open_from_snapshot(std::shared_ptr<pelox::Pelox> pelox,
                                                                    uint64_t origin_hash, std::vector<uint8_t> bundle,
                                                                    ZavDbConfig config) {
  auto decoded = ZavDbSnapshot::decode(bundle);
  if (!decoded) {
    co_return base::fail(std::move(decoded.error()));
  }
  co_return co_await open_models(std::move(pelox), origin_hash, std::move(*decoded), std::move(config));
}

base::Result<TasksAdapter, ZavDbError> ZavDb::tasks() const {
  if (!tasks_) return base::fail(ZavDbError::model_not_included("tasks"));
  return *tasks_;
}

base::Result<MemoriesAdapter, ZavDbError> ZavDb::memories() const {
  if (!memories_) return base::fail(ZavDbError::model_not_included("memories"));
  return *memories_;
}

std::vector<uint8_t> ZavDb::snapshot() const {
  ZavDbSnapshot bundle;
  if (tasks_) bundle.tasks = tasks_->snapshot();
  if (memories_) bundle.memories = memories_->snapshot();
  return bundle.encode();
}

}  // namespace zav::mirvan
