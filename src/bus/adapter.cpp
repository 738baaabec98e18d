#include "bus/adapter.h"

#include "rt/select.h"
#include "rt/task.h"

namespace zav::bus {
namespace {

Task<ShardPollOutcome> read_one(Adapter* adapter, ShardRead read) {
  co_return co_await adapter->poll_shard(read.shard_id, std::move(read.from_id), read.limit);
}

}  // namespace

Task<std::vector<ShardPollOutcome>> Adapter::poll_shards(std::vector<ShardRead> reads) {
  std::vector<Task<ShardPollOutcome>> tasks;
  tasks.reserve(reads.size());
  for (auto& r : reads) tasks.push_back(read_one(this, std::move(r)));
  co_return co_await rt::join_all(std::move(tasks));
}

}  // namespace zav::bus
