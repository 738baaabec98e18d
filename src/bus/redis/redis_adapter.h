// RedisAdapter: keeps each shard's events in a Redis stream, key
// "<prefix>:shard:<id>", one entry per event with the fields "d" (the
// stored-event record, stored_format.h) and "dedup_id"
// ("<nonce hex>:<shard>:<sequence>:<index>"). A batch is one MULTI/XADD.../EXEC
// transaction; a shard is read with an exclusive-start XRANGE.
//
// A batch whose outcome is unknown (its connection broke before the reply
// came, or the bus stopped waiting for it) is "in doubt": before it is sent
// again, the stream's newest entries are read for its dedup ids, and a batch
// found there is reported delivered instead of being written twice. A shard
// dispatches one batch at a time, so the batch in doubt is the newest of its
// producer in that stream; a check queued behind the first attempt on the
// same connection, or made after that connection broke, sees its outcome.
// A batch the bus gave up while in doubt is looked for before the shard's
// next batch is written, and counted in `recovered_events` when found.
//
// Safe for concurrent use after `init`; all traffic shares one multiplexed,
// self-reconnecting connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
  [[nodiscard]] uint64_t recovered_events() const override { return recovered_.load(); }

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

  struct InDoubt {
    uint64_t nonce = 0;
    uint64_t sequence = 0;
    size_t events = 0;
  };
  // The shard's batch in doubt, if any.
  [[nodiscard]] std::optional<InDoubt> doubt_of(uint16_t shard);
  void set_doubt(const Batch& b);
  void clear_doubt(const Batch& b);
  std::mutex doubt_mu_;
  std::unordered_map<uint16_t, InDoubt> in_doubt_;  // per shard, under doubt_mu_
  std::atomic<uint64_t> recovered_{0};
};

namespace redis {
// How a failed batch write maps onto an AdapterError.
[[nodiscard]] AdapterError classify_single_error(const RespValue& reply);
[[nodiscard]] AdapterError classify_client_error(const RedisError& e);
// The EXEC reply: success, or the error of the first failed command.
[[nodiscard]] AdapterResult classify_exec_reply(const RespValue& reply);
// Every reply of one MULTI, commands..., EXEC exchange. A transaction the
// server discarded (EXECABORT) fails as the first refused command did, so
// that a server still loading its data is waited for.
[[nodiscard]] AdapterResult classify_transaction(const std::vector<RespValue>& replies);
// Where a stream's newest entries (an XREVRANGE reply) place the batch
// `sequence` of producer `nonce` on `shard`: true once one of its entries is
// seen, false once an entry of an earlier batch of the same producer is (or
// the reply is not a list), nothing when the page decides neither; `last_id`
// is the page's last entry id.
[[nodiscard]] std::optional<bool> find_batch_in(const RespValue& reply, uint64_t nonce, uint16_t shard,
                                                uint64_t sequence, std::optional<std::string>& last_id);
// The XRANGE reply read into events, following the cursor rules.
[[nodiscard]] ShardPollResult read_xrange_reply(const RespValue& reply, size_t limit);
}  // namespace redis

}  // namespace zav::bus
