// NoopAdapter: accepts every batch and stores nothing, so polls never return
// events. The adapter of a bus configured without a backend.
//
// Safe for concurrent use.
#pragma once

#include <atomic>

#include "bus/adapter.h"

namespace zav::bus {

// The settings of a bus without a backend: there are none.
struct NoopAdapterConfig {};

class NoopAdapter final : public Adapter {
 public:
  Task<AdapterResult> init() override;
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  Task<AdapterResult> flush() override;
  Task<AdapterResult> shutdown() override;
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                               std::optional<std::string> from_id,
                                                               size_t limit) override;
  [[nodiscard]] std::string_view name() const override { return "noop"; }
  Task<bool> is_healthy() override;

 private:
  std::atomic<bool> initialized_{false};
};

}  // namespace zav::bus
