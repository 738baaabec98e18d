// ZavAdapter: the bus backend that carries batches to exactly one peer over
// encrypted UDP and files the peer's events in per-shard inbound queues for
// the bus to poll. It owns one socket, one session (after the handshake) and
// two background tasks (receive, heartbeat), which hold only weak references
// to the adapter's state.
//
// The responder keeps answering its peer after the first handshake: a
// repeated initiation (its answer was lost) gets the same answer again, and
// a fresh one (the initiator retried or restarted) makes a new session that
// replaces the current one as soon as a packet of the peer opens under it.
// Replayed initiations are dropped, and every handshake packet passes the
// per-source pacer.
//
// Safe for concurrent use after `init`; `init` needs exclusive access. An
// adapter that has been shut down stays down: a later `init` is refused.
#pragma once

#include <memory>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/zav/zav_adapter_config.h"

namespace zav::bus {

inline constexpr uint64_t kMaxPacketPoolSize = 16384;
inline constexpr uint32_t kMaxHandshakeRetries = 1024;
inline constexpr std::string_view kZavAdapterShutDown = "zav adapter has been shut down";
// The largest event one packet carries: its payload less the 4-byte length.
inline constexpr size_t kMaxEventSize = 8104;
// Inbound events kept per shard; a packet that would exceed it is dropped
// and its events counted in `inbound_events_dropped`.
inline constexpr size_t kMaxInboundPerShard = 65536;

namespace zav_detail {
struct State;
}

class ZavAdapter final : public Adapter {
 public:
  // No input or output. Refuses settings with Fatal "invalid config: <detail>".
  static base::Result<std::unique_ptr<ZavAdapter>, AdapterError> create(ZavAdapterConfig config);

  ~ZavAdapter() override;

  // Binds the socket, runs the handshake (with retries) and starts the
  // receive and heartbeat tasks on the calling task's runtime. Fails with
  // the handshake's last error, or Fatal kZavAdapterShutDown after `shutdown`.
  Task<AdapterResult> init() override;
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  Task<AdapterResult> flush() override;
  Task<AdapterResult> shutdown() override;
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                               std::optional<std::string> from_id,
                                                               size_t limit) override;
  [[nodiscard]] std::string_view name() const override { return "zav"; }
  Task<bool> is_healthy() override;
  // What one packet carries besides the event's length prefix.
  [[nodiscard]] std::optional<size_t> max_event_size() const override { return kMaxEventSize; }

  [[nodiscard]] const ZavAdapterConfig& config() const { return config_; }
  // Received events dropped because their shard's queue was full.
  [[nodiscard]] uint64_t inbound_events_dropped() const;
  [[nodiscard]] ReceiveLosses receive_losses() const override;
  // The bound UDP port once a socket is open.
  [[nodiscard]] std::optional<uint16_t> local_port() const;

 private:
  explicit ZavAdapter(ZavAdapterConfig config);
  ZavAdapterConfig config_;
  std::shared_ptr<zav_detail::State> st_;
};

}  // namespace zav::bus
