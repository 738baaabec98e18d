#include "bus/zav_adapter.h"

#include <string>

#include "base/text_debug.h"

namespace zav::bus {
namespace {

AdapterError invalid(std::string detail) { return AdapterError::fatal("invalid config: " + detail); }

}  // namespace

base::Result<std::unique_ptr<ZavAdapter>, AdapterError> ZavAdapter::create(ZavAdapterConfig c) {
  if (c.role == ZavRole::Responder && !c.static_keypair)
    return base::fail(invalid("responder requires static_keypair"));
  if (c.role == ZavRole::Initiator && !c.peer_static_pubkey)
    return base::fail(invalid("initiator requires peer_static_pubkey"));
  if (c.num_shards == 0) return base::fail(invalid("num_shards must be > 0"));
  if (c.packet_pool_size == 0) return base::fail(invalid("packet_pool_size must be > 0"));
  if (c.packet_pool_size > kMaxPacketPoolSize)
    return base::fail(invalid("packet_pool_size " + std::to_string(c.packet_pool_size) +
                              " exceeds upper bound " + std::to_string(kMaxPacketPoolSize)));
  if (c.handshake_retries > kMaxHandshakeRetries)
    return base::fail(invalid("handshake_retries " + std::to_string(c.handshake_retries) +
                              " exceeds upper bound " + std::to_string(kMaxHandshakeRetries)));
  if (c.heartbeat_interval.is_zero()) return base::fail(invalid("heartbeat_interval must be > 0"));
  if (c.heartbeat_interval < base::Duration::from_millis(10))
    return base::fail(invalid("heartbeat_interval " + base::duration_debug(c.heartbeat_interval) +
                              " is below the 10ms minimum"));
  if (c.session_timeout.is_zero()) return base::fail(invalid("session_timeout must be > 0"));
  if (c.session_timeout <= c.heartbeat_interval)
    return base::fail(invalid("session_timeout must be > heartbeat_interval"));
  return std::unique_ptr<ZavAdapter>(new ZavAdapter(std::move(c)));
}

Task<AdapterResult> ZavAdapter::init() {
  co_return base::fail(AdapterError::fatal(std::string(kZavAdapterUnavailable)));
}
Task<AdapterResult> ZavAdapter::on_batch(std::shared_ptr<const Batch>) {
  co_return base::fail(AdapterError::shutdown());
}
Task<AdapterResult> ZavAdapter::flush() { co_return AdapterResult{}; }
Task<AdapterResult> ZavAdapter::shutdown() { co_return AdapterResult{}; }
Task<base::Result<ShardPollResult, AdapterError>> ZavAdapter::poll_shard(uint16_t,
                                                                         std::optional<std::string>,
                                                                         size_t) {
  co_return base::fail(AdapterError::shutdown());
}
Task<bool> ZavAdapter::is_healthy() { co_return false; }

}  // namespace zav::bus
