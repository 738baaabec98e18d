#include "bus/noop_adapter.h"

namespace zav::bus {

Task<AdapterResult> NoopAdapter::init() {
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

Task<AdapterResult> NoopAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  batch.reset();
  co_return AdapterResult{};
}

Task<AdapterResult> NoopAdapter::flush() { co_return AdapterResult{}; }

Task<AdapterResult> NoopAdapter::shutdown() { co_return AdapterResult{}; }

Task<base::Result<ShardPollResult, AdapterError>> NoopAdapter::poll_shard(uint16_t,
                                                                          std::optional<std::string>,
                                                                          size_t) {
  co_return ShardPollResult{};
}

Task<bool> NoopAdapter::is_healthy() { co_return initialized_.load(std::memory_order_acquire); }

}  // namespace zav::bus
