#include "zura/node/config.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zura/subnet/subnet_policy.h"

namespace zav::zura {

namespace {

NodeConfigError config_error(NodeConfigErrorKind kind, std::string message) {
  return NodeConfigError{kind, std::move(message), std::nullopt};
}

}  // namespace

base::Result<void, ReplayConfigError> check_admission_replay_config(
    const AdmissionReplayConfig& c) {
  using K = ReplayConfigErrorKind;
  auto refuse = [](K kind, std::string message) {
    return base::fail(ReplayConfigError{kind, std::move(message)});
  };
  if (c.max_entries == 0) return refuse(K::ZeroMaxEntries, "replay max_entries must be > 0");
  if (c.max_entries_per_caller == 0)
    return refuse(K::ZeroPerCaller, "replay max_entries_per_caller must be > 0");
  if (c.max_entries_per_caller >= c.max_entries)
    return refuse(K::PerCallerNotBelowMax, "replay max_entries_per_caller (" +
                                               std::to_string(c.max_entries_per_caller) +
                                               ") must be < max_entries (" +
                                               std::to_string(c.max_entries) + ")");
  if (c.max_entries_per_external_org == 0)
    return refuse(K::ZeroPerExternalOrg, "replay max_entries_per_external_org must be > 0");
  if (c.owner_reserved_entries >= c.max_entries)
    return refuse(K::ReserveNotBelowMax,
                  "replay owner_reserved_entries (" + std::to_string(c.owner_reserved_entries) +
                      ") must be < max_entries (" + std::to_string(c.max_entries) +
                      "); a reserve at or above the global cap leaves external callers nothing");
  uint64_t pool = c.max_entries - c.owner_reserved_entries;
  if (c.max_entries_per_external_org > pool)
    return refuse(K::PerExternalOrgAbovePool,
                  "replay max_entries_per_external_org (" +
                      std::to_string(c.max_entries_per_external_org) +
                      ") must be <= the external pool (" + std::to_string(pool) +
                      " = max_entries - owner_reserved_entries)");
  return {};
}

ZuraNodeConfig ZuraNodeConfig::create(base::SocketAddr bind_addr,
                                      const base::SecretBytes<32>& psk) {
  ZuraNodeConfig config;
  config.bind_addr = bind_addr;
  config.psk = psk;
  return config;
}

ZuraNodeConfig ZuraNodeConfig::with_subnet_authority(ZuraNodeConfig config,
                                                     SubnetAuthorityConfig authority) {
  config.subnet_authorities.push_back(std::move(authority));
  return config;
}

ZuraNodeConfig ZuraNodeConfig::with_subnet_export(ZuraNodeConfig config,
                                                  NamedSubnetExport exported) {
  config.subnet_exports.push_back(std::move(exported));
  return config;
}

base::Result<void, NodeConfigError> ZuraNodeConfig::validate() const {
  using K = NodeConfigErrorKind;
  if (heartbeat_interval.is_zero())
    return base::fail(config_error(K::ZeroHeartbeatInterval, "heartbeat_interval must be > 0"));
  if (session_timeout.is_zero())
    return base::fail(config_error(K::ZeroSessionTimeout, "session_timeout must be > 0"));
  // Inbound data is sharded by stream id modulo the shard count, and a
  // session cannot be made without packet builders.
  if (num_shards == 0) return base::fail(config_error(K::ZeroNumShards, "num_shards must be > 0"));
  if (packet_pool_size == 0)
    return base::fail(config_error(K::ZeroPacketPoolSize, "packet_pool_size must be > 0"));
  if (auto table = NamedSubnetExports::try_new(subnet_exports); !table) {
    return base::fail(
        NodeConfigError{K::SubnetExports, table.error().to_string(), table.error()});
  }
  if (emit_owner_cert && !node_authority_dir) {
    return base::fail(config_error(
        K::EmitOwnerCertWithoutAuthority,
        "emit_owner_cert requires node_authority_dir: emission is sourced only from an "
        "adopted authority"));
  }
  if (router_queue_capacity == 0)
    return base::fail(
        config_error(K::ZeroRouterQueueCapacity, "router_queue_capacity must be > 0"));
  const auto& limiter = admission_failure_limiter_config;
  if (limiter.max_peers == 0)
    return base::fail(config_error(K::InvalidAdmissionRateLimit,
                                   "invalid admission rate-limit config: max_peers must be > 0"));
  if (limiter.capacity == 0 || limiter.refill_per_sec == 0)
    return base::fail(config_error(
        K::InvalidAdmissionRateLimit,
        "invalid admission rate-limit config: capacity and refill_per_sec must be > 0"));
  if (auto ok = check_admission_replay_config(admission_replay_config); !ok) {
    return base::fail(config_error(K::InvalidAdmissionReplay,
                                   "invalid AdmissionReplayConfig: " + ok.error().message));
  }
  if (capability_reannounce_interval.is_zero())
    return base::fail(config_error(K::ZeroReannounceInterval,
                                   "capability_reannounce_interval must be > 0"));
  return {};
}

base::Duration ZuraNodeConfig::announcement_lifetime() const {
  base::Duration longer = std::max(capability_reannounce_interval,
                                   capability_reannounce_min_interval);
  return std::max(longer.saturating_mul(2), base::Duration::from_secs(1));
}

base::Duration ZuraNodeConfig::change_announcement_lifetime() const {
  if (!periodic_reannounce_enabled()) return base::Duration::from_secs(300);
  return announcement_lifetime();
}

base::Duration ZuraNodeConfig::origin_emitter_interval() const {
  base::Duration interval =
      sensing_min_interval.is_zero() ? base::Duration::from_millis(50) : sensing_min_interval;
  if (!sensing_max_interval.is_zero() && sensing_max_interval < interval)
    interval = sensing_max_interval;
  return interval;
}

std::array<uint8_t, 32> ZuraNodeConfig::interest_owner_root(
    std::span<const uint8_t, 32> own_entity_id) const {
  if (sensing_owner_root) return *sensing_owner_root;
  std::array<uint8_t, 32> out;
  std::copy(own_entity_id.begin(), own_entity_id.end(), out.begin());
  return out;
}

}  // namespace zav::zura
