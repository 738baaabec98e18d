// RedisAdapter: keeps each shard's events in a Redis stream, key
// "<prefix>:shard:<id>", one entry per event with the fields "d" (the
// stored-event record, stored_format.h) and "dedup_id"
// ("<nonce hex>:<shard>:<sequence>:<index>"). A batch is one MULTI/XADD.../EXEC
// transaction; a shard is read with an exclusive-start XRANGE.
//
// Safe for concurrent use after `init`; all traffic shares one multiplexed,
// self-reconnecting connection.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/slot.h"
#include "bus/adapter.h"
#include "bus/redis/redis_config.h"
#include "bus/redis/client.h"
#include "bus/redis/connection_info.h"

namespace zav::bus {

class RedisAdapter final : public Adapter {
 public:
  // Parses the URL; no network traffic. A refused URL is Connection.
  static base::Result<std::unique_ptr<RedisAdapter>, AdapterError> create(RedisAdapterConfig config);
  // The same with the client's connection settings given (tests).
  static base::Result<std::unique_ptr<RedisAdapter>, AdapterError> create(RedisAdapterConfig config,
                                                                         redis::ManagerSettings settings);

  // Connects and PINGs; Connection with the client's text on failure.
  // Must run on a runtime thread: the connection lives on that runtime.
  Task<AdapterResult> init() override;
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  Task<AdapterResult> flush() override;
  Task<AdapterResult> shutdown() override;
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                               std::optional<std::string> from_id,
                                                               size_t limit) override;
  Task<std::vector<ShardPollOutcome>> poll_shards(std::vector<ShardRead> reads) override;
  [[nodiscard]] std::string_view name() const override { return "redis"; }
  Task<bool> is_healthy() override;

  // "<prefix>:shard:<id>", formed once per shard.
  [[nodiscard]] std::shared_ptr<const std::string> stream_key(uint16_t shard_id);
  [[nodiscard]] const RedisAdapterConfig& config() const { return config_; }

 private:
  RedisAdapter(RedisAdapterConfig config, redis::ConnectionInfo client, redis::ManagerSettings settings)
      : config_(std::move(config)), client_(std::move(client)), settings_(settings) {}

  RedisAdapterConfig config_;
  redis::ConnectionInfo client_;
  redis::ManagerSettings settings_;
  base::Slot<redis::ConnectionManager> connection_;
  std::shared_mutex keys_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<const std::string>> stream_keys_;  // under keys_mu_
  std::atomic<bool> initialized_{false};
};

namespace redis {
// How a failed batch write maps onto an AdapterError.
[[nodiscard]] AdapterError classify_single_error(const RespValue& reply);
[[nodiscard]] AdapterError classify_client_error(const RedisError& e);
// The EXEC reply: success, or the error of the first failed command.
[[nodiscard]] AdapterResult classify_exec_reply(const RespValue& reply);
// The XRANGE reply read into events, following the cursor rules.
[[nodiscard]] ShardPollResult read_xrange_reply(const RespValue& reply, size_t limit);
}  // namespace redis

}  // namespace zav::bus
