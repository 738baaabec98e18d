// ZavAdapter: the adapter of the single-peer encrypted UDP link ("zav").
// The link itself lives in the transport layer, which is not built yet: this
// adapter checks its settings as the real one does and then refuses `init`,
// so a bus configured with it fails to build with a clear error.
//
// Safe for concurrent use.
#pragma once

#include <memory>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/zav_adapter_config.h"

namespace zav::bus {

inline constexpr uint64_t kMaxPacketPoolSize = 16384;
inline constexpr uint32_t kMaxHandshakeRetries = 1024;
inline constexpr std::string_view kZavAdapterUnavailable =
    "zav adapter: the encrypted UDP transport is not available in this build";

class ZavAdapter final : public Adapter {
 public:
  // No input or output. Refuses settings with Fatal "invalid config: <detail>".
  static base::Result<std::unique_ptr<ZavAdapter>, AdapterError> create(ZavAdapterConfig config);

  // Fails with Fatal kZavAdapterUnavailable.
  Task<AdapterResult> init() override;
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  Task<AdapterResult> flush() override;
  Task<AdapterResult> shutdown() override;
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                               std::optional<std::string> from_id,
                                                               size_t limit) override;
  [[nodiscard]] std::string_view name() const override { return "zav"; }
  Task<bool> is_healthy() override;

  [[nodiscard]] const ZavAdapterConfig& config() const { return config_; }

 private:
  explicit ZavAdapter(ZavAdapterConfig config) : config_(std::move(config)) {}
  ZavAdapterConfig config_;
};

}  // namespace zav::bus
