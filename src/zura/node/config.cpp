#include "zura/node/config.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/json_record.h"
#include "base/text_quote.h"
#include "zura/channel/channel_config.h"
#include "zura/subnet/subnet_policy.h"

namespace zav::zura {

// The record's default visibility, written as its value in the header.
static_assert(ChannelVisibility{3} == ChannelVisibility::Global);

namespace {

NodeConfigError config_error(NodeConfigErrorKind kind, std::string message) {
  return NodeConfigError{kind, std::move(message), std::nullopt};
}

NodeConfigError provision_error(SubnetProvisionError e) {
  return NodeConfigError{NodeConfigErrorKind::SubnetProvision, e.to_string(), e};
}

// The u8 range check of subnet levels and rule values, in the wording the
// Python identity errors use after their "identity: " prefix.
NodeConfigError u8_range_error(NodeConfigErrorKind kind, std::string_view label, uint64_t value) {
  return config_error(kind, "subnet: " + std::string(label) + " value " + std::to_string(value) +
                                " exceeds u8 range");
}

constexpr std::string_view kBadAddress = "invalid socket address syntax";

base::Result<base::SocketAddr, NodeConfigError> parse_addr(std::string_view text,
                                                           NodeConfigErrorKind kind,
                                                           std::string_view prefix) {
  auto addr = base::SocketAddr::parse(text);
  if (!addr) return base::fail(config_error(kind, std::string(prefix) + std::string(kBadAddress)));
  return *addr;
}

// Hex of exactly 32 bytes into a wiping buffer.
base::Result<base::SecretBytes<32>, NodeConfigError> decode_psk(std::string_view text) {
  base::SecretBytes<32> psk;
  if (auto ok = base::hex::decode_into(text, psk.span()); !ok) {
    if (ok.error().kind == base::HexErrorKind::InvalidLength)
      return base::fail(
          config_error(NodeConfigErrorKind::InvalidPsk, "PSK must be 32 bytes (64 hex chars)"));
    return base::fail(
        config_error(NodeConfigErrorKind::InvalidPsk, "invalid PSK hex: " + ok.error().message));
  }
  return psk;
}

// Levels most significant first; 1 to 4 entries, each a byte.
base::Result<SubnetId, NodeConfigError> subnet_from_levels(std::span<const uint32_t> levels) {
  using K = NodeConfigErrorKind;
  if (levels.empty())
    return base::fail(config_error(K::InvalidSubnet, "subnet: levels must have at least one entry"));
  if (levels.size() > SubnetId::kMaxLevels)
    return base::fail(config_error(K::InvalidSubnet,
                                   "subnet: levels must have at most 4 entries, got " +
                                       std::to_string(levels.size())));
  uint32_t raw = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 255)
      return base::fail(u8_range_error(K::InvalidSubnet, "level " + std::to_string(i), levels[i]));
    raw |= levels[i] << (24 - 8 * i);
  }
  return SubnetId(raw);
}

base::Result<SubnetId, NodeConfigError> attachment_from_levels(std::span<const uint32_t> levels) {
  std::vector<uint64_t> wide(levels.begin(), levels.end());
  auto id = subnet_from_wide_path(wide);
  if (!id) return base::fail(provision_error(id.error()));
  return *id;
}

base::Result<ChannelName, NodeConfigError> control_channel(std::string_view text) {
  auto name = ChannelName::create(text);
  if (!name)
    return base::fail(config_error(NodeConfigErrorKind::InvalidControlChannel,
                                   "invalid subnet_control_channel: " + name.error().message));
  return *name;
}

// One rule as the policy conversions build it; `level` and the values are
// checked by the caller.
struct RuleInput {
  std::string_view tag_prefix;
  uint32_t level = 0;
  std::vector<std::pair<std::string_view, uint32_t>> values;
};

base::Result<std::shared_ptr<const SubnetPolicy>, NodeConfigError> policy_from_rules(
    std::span<const RuleInput> rules) {
  using K = NodeConfigErrorKind;
  SubnetPolicy policy;
  for (const RuleInput& in : rules) {
    if (in.level > 255) return base::fail(u8_range_error(K::InvalidSubnetPolicy, "rule level", in.level));
    if (in.level > 3)
      return base::fail(config_error(
          K::InvalidSubnetPolicy, "subnet: rule level must be 0..=3, got " + std::to_string(in.level)));
    SubnetRule rule = SubnetRule::create(std::string(in.tag_prefix), static_cast<uint8_t>(in.level));
    for (const auto& [key, value] : in.values) {
      if (value > 255)
        return base::fail(u8_range_error(K::InvalidSubnetPolicy,
                                         "rule value for " + std::string(key), value));
      if (value == 0)
        return base::fail(config_error(K::InvalidSubnetPolicy,
                                       "subnet: rule value for " + base::quoted_form(key) +
                                           " must be in 1..=255 (0 is reserved)"));
      auto mapped = SubnetRule::try_map(std::move(rule), std::string(key),
                                        static_cast<uint8_t>(value));
      // Values 1..255 are the only ones try_map refuses nothing for.
      if (!mapped) base::fatal("subnet rule refused a checked value");
      rule = std::move(*mapped);
    }
    auto added = SubnetPolicy::try_add_rule(std::move(policy), std::move(rule));
    if (!added) base::fatal("subnet policy refused a checked level");
    policy = std::move(*added);
  }
  return std::make_shared<const SubnetPolicy>(std::move(policy));
}

base::Result<std::vector<SubnetAuthorityConfig>, NodeConfigError> authorities_from(
    std::span<const SubnetAuthorityConfigDto> dtos) {
  std::vector<SubnetAuthorityConfig> out;
  out.reserve(dtos.size());
  for (const auto& dto : dtos) {
    auto core = dto.to_core();
    if (!core) return base::fail(provision_error(core.error()));
    out.push_back(std::move(*core));
  }
  if (auto ok = validate_subnet_authorities(out); !ok) return base::fail(provision_error(ok.error()));
  return out;
}

// ---- the JSON record of the C entry ----

struct SubnetRuleJson {
  std::string tag_prefix;
  uint32_t level = 0;
  std::map<std::string, uint32_t> values;
  static constexpr auto json_record() {
    using D = SubnetRuleJson;
    return base::json::record<D>("struct SubnetRuleJson",
                                 base::json::field("tag_prefix", &D::tag_prefix),
                                 base::json::field("level", &D::level),
                                 base::json::with_default("values", &D::values))
        .objects_only();
  }
};

struct SubnetPolicyJson {
  std::vector<SubnetRuleJson> rules;
  static constexpr auto json_record() {
    return base::json::record<SubnetPolicyJson>(
               "struct SubnetPolicyJson",
               base::json::with_default("rules", &SubnetPolicyJson::rules))
        .objects_only();
  }
};

struct ZuraNewConfigJson {
  std::string bind_addr;
  std::string psk_hex;
  std::optional<uint64_t> heartbeat_ms;
  std::optional<uint64_t> session_timeout_ms;
  std::optional<uint16_t> num_shards;
  std::optional<uint64_t> capability_gc_interval_ms;
  std::optional<bool> require_signed_capabilities;
  std::optional<std::vector<uint32_t>> subnet;
  std::optional<SubnetPolicyJson> subnet_policy;
  std::optional<std::vector<SubnetAuthorityConfigDto>> subnet_authorities;
  std::optional<std::vector<uint8_t>> subnet_attachment;
  std::optional<std::string> subnet_control_channel;
  std::optional<std::vector<SubnetNamedExportDto>> subnet_exports;
  std::optional<std::string> identity_seed_hex;
  std::optional<std::string> reflex_override;
  bool try_port_mapping = false;  // null is refused, unlike every other member
  std::optional<bool> auto_direct_upgrade;

  ~ZuraNewConfigJson() {
    // The key texts are secrets too.
    base::secure_zero(std::span(reinterpret_cast<uint8_t*>(psk_hex.data()), psk_hex.size()));
    if (identity_seed_hex) {
      base::secure_zero(std::span(reinterpret_cast<uint8_t*>(identity_seed_hex->data()),
                                  identity_seed_hex->size()));
    }
  }

  static constexpr auto json_record() {
    using D = ZuraNewConfigJson;
    namespace j = base::json;
    return j::record<D>("struct ZuraNewConfig", j::field("bind_addr", &D::bind_addr),
                        j::field("psk_hex", &D::psk_hex), j::opt("heartbeat_ms", &D::heartbeat_ms),
                        j::opt("session_timeout_ms", &D::session_timeout_ms),
                        j::opt("num_shards", &D::num_shards),
                        j::opt("capability_gc_interval_ms", &D::capability_gc_interval_ms),
                        j::opt("require_signed_capabilities", &D::require_signed_capabilities),
                        j::opt("subnet", &D::subnet), j::opt("subnet_policy", &D::subnet_policy),
                        j::opt("subnet_authorities", &D::subnet_authorities),
                        j::opt("subnet_attachment", &D::subnet_attachment),
                        j::opt("subnet_control_channel", &D::subnet_control_channel),
                        j::opt("subnet_exports", &D::subnet_exports),
                        j::opt("identity_seed_hex", &D::identity_seed_hex),
                        j::opt("reflex_override", &D::reflex_override),
                        j::with_default("try_port_mapping", &D::try_port_mapping),
                        j::opt("auto_direct_upgrade", &D::auto_direct_upgrade))
        .objects_only();
  }
};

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

base::Result<ZuraNewSettings, NodeConfigError> config_from_json(std::string_view text) {
  using K = NodeConfigErrorKind;
  auto read = base::json::decode<ZuraNewConfigJson>(text);
  if (!read) return base::fail(config_error(K::Unreadable, read.error().to_string()));
  const ZuraNewConfigJson& j = *read;

  auto bind = parse_addr(j.bind_addr, K::InvalidAddress, "invalid address: ");
  if (!bind) return base::fail(std::move(bind.error()));
  auto psk = decode_psk(j.psk_hex);
  if (!psk) return base::fail(std::move(psk.error()));

  ZuraNewSettings out{ZuraNodeConfig::create(*bind, *psk), std::nullopt, j.try_port_mapping};
  ZuraNodeConfig& c = out.config;
  if (j.heartbeat_ms) {
    if (*j.heartbeat_ms == 0)
      return base::fail(config_error(K::ZeroHeartbeatInterval, "heartbeat_ms must be > 0"));
    c.heartbeat_interval = base::Duration::from_millis(*j.heartbeat_ms);
  }
  if (j.session_timeout_ms) {
    if (*j.session_timeout_ms == 0)
      return base::fail(config_error(K::ZeroSessionTimeout, "session_timeout_ms must be > 0"));
    c.session_timeout = base::Duration::from_millis(*j.session_timeout_ms);
  }
  if (j.num_shards) c.num_shards = *j.num_shards;
  if (j.capability_gc_interval_ms)
    c.capability_gc_interval = base::Duration::from_millis(*j.capability_gc_interval_ms);
  if (j.require_signed_capabilities) c.require_signed_capabilities = *j.require_signed_capabilities;
  if (j.subnet) {
    auto subnet = subnet_from_levels(*j.subnet);
    if (!subnet) return base::fail(std::move(subnet.error()));
    c.subnet = *subnet;
  }
  if (j.subnet_policy) {
    std::vector<RuleInput> rules;
    for (const SubnetRuleJson& r : j.subnet_policy->rules) {
      RuleInput in{r.tag_prefix, r.level, {}};
      for (const auto& [k, v] : r.values) in.values.emplace_back(k, v);
      rules.push_back(std::move(in));
    }
    auto policy = policy_from_rules(rules);
    if (!policy) return base::fail(std::move(policy.error()));
    c.subnet_policy = std::move(*policy);
  }
  if (j.subnet_authorities) {
    auto authorities = authorities_from(*j.subnet_authorities);
    if (!authorities) return base::fail(std::move(authorities.error()));
    for (auto& a : *authorities) c = ZuraNodeConfig::with_subnet_authority(std::move(c), std::move(a));
  }
  if (j.subnet_attachment) {
    auto id = subnet_from_path(*j.subnet_attachment);
    if (!id) return base::fail(provision_error(id.error()));
    c.subnet_attachment = *id;
  }
  if (j.subnet_control_channel) {
    auto name = control_channel(*j.subnet_control_channel);
    if (!name) return base::fail(std::move(name.error()));
    c.subnet_control_channel = std::move(*name);
  }
  if (j.subnet_exports) {
    for (const SubnetNamedExportDto& dto : *j.subnet_exports) {
      auto e = dto.to_core();
      if (!e) return base::fail(provision_error(e.error()));
      c = ZuraNodeConfig::with_subnet_export(std::move(c), std::move(*e));
    }
  }
  if (j.reflex_override) {
    auto addr = parse_addr(*j.reflex_override, K::InvalidReflexOverride, "invalid reflex_override: ");
    if (!addr) return base::fail(std::move(addr.error()));
    c.reflex_override = *addr;
  }
  if (j.auto_direct_upgrade) c.auto_direct_upgrade = *j.auto_direct_upgrade;
  if (j.identity_seed_hex) {
    c.identity_configured = true;
    base::SecretBytes<32> seed;
    if (auto ok = base::hex::decode_into(*j.identity_seed_hex, seed.span()); !ok) {
      std::string why = ok.error().kind == base::HexErrorKind::InvalidLength
                            ? std::string("identity seed must be 32 bytes (64 hex chars)")
                            : ok.error().message;
      return base::fail(config_error(K::InvalidIdentitySeed, "invalid identity_seed_hex: " + why));
    }
    out.identity_seed = std::move(seed);
  }
  return out;
}

base::Result<ZavZuraSettings, NodeConfigError> config_from_keywords(const ZavZuraKeywords& k) {
  using K = NodeConfigErrorKind;
  auto bind = parse_addr(k.bind_addr, K::InvalidAddress, "invalid address: ");
  if (!bind) return base::fail(std::move(bind.error()));
  auto psk = decode_psk(k.psk);
  if (!psk) return base::fail(std::move(psk.error()));

  ZavZuraSettings out{ZuraNodeConfig::create(*bind, *psk), {}};
  ZuraNodeConfig& c = out.config;
  if (k.heartbeat_interval_ms) {
    if (*k.heartbeat_interval_ms == 0)
      return base::fail(
          config_error(K::ZeroHeartbeatInterval, "heartbeat_interval_ms must be > 0"));
    c.heartbeat_interval = base::Duration::from_millis(*k.heartbeat_interval_ms);
  }
  if (k.session_timeout_ms) {
    if (*k.session_timeout_ms == 0)
      return base::fail(config_error(K::ZeroSessionTimeout, "session_timeout_ms must be > 0"));
    c.session_timeout = base::Duration::from_millis(*k.session_timeout_ms);
  }
  if (k.num_shards) c.num_shards = *k.num_shards;
  if (k.capability_gc_interval_ms)
    c.capability_gc_interval = base::Duration::from_millis(*k.capability_gc_interval_ms);
  if (k.require_signed_capabilities) c.require_signed_capabilities = *k.require_signed_capabilities;
  if (k.subnet) {
    auto subnet = subnet_from_levels(*k.subnet);
    if (!subnet) return base::fail(std::move(subnet.error()));
    c.subnet = *subnet;
  }
  if (k.subnet_policy) {
    std::vector<RuleInput> rules;
    for (const SubnetRuleKeywords& r : k.subnet_policy->rules) {
      RuleInput in{r.tag_prefix, r.level, {}};
      for (const auto& [key, v] : r.values) in.values.emplace_back(key, v);
      rules.push_back(std::move(in));
    }
    auto policy = policy_from_rules(rules);
    if (!policy) return base::fail(std::move(policy.error()));
    c.subnet_policy = std::move(*policy);
  }
  if (k.reflex_override) {
    auto addr = parse_addr(*k.reflex_override, K::InvalidReflexOverride, "invalid reflex_override: ");
    if (!addr) return base::fail(std::move(addr.error()));
    c.reflex_override = *addr;
  }
  if (k.auto_direct_upgrade) c.auto_direct_upgrade = *k.auto_direct_upgrade;

  // Everything below is converted and checked before any of it is applied.
  std::vector<SubnetAuthorityConfig> authorities;
  if (k.subnet_authorities) {
    auto converted = authorities_from(*k.subnet_authorities);
    if (!converted) return base::fail(std::move(converted.error()));
    authorities = std::move(*converted);
  }
  std::optional<SubnetId> attachment;
  if (k.subnet_attachment) {
    auto id = attachment_from_levels(*k.subnet_attachment);
    if (!id) return base::fail(std::move(id.error()));
    attachment = *id;
  }
  std::optional<ChannelName> channel;
  if (k.subnet_control_channel) {
    auto name = control_channel(*k.subnet_control_channel);
    if (!name) return base::fail(std::move(name.error()));
    channel = std::move(*name);
  }
  std::vector<NamedSubnetExport> exports;
  if (k.subnet_exports) {
    for (const SubnetExportKeywords& e : *k.subnet_exports) {
      SubnetNamedExportDto dto;
      dto.name = e.name;
      dto.access = e.access;
      dto.binding.subnet.authority_hex = e.authority_hex;
      dto.binding.topology_epoch = e.topology_epoch;
      // A level beyond a byte is refused before the access word is looked at.
      for (uint32_t level : e.levels) {
        if (level > 255) return base::fail(provision_error(SubnetProvisionErrorKind::InvalidPathLevel));
        dto.binding.subnet.path.levels.push_back(static_cast<uint8_t>(level));
      }
      auto core = dto.to_core();
      if (!core) return base::fail(provision_error(core.error()));
      exports.push_back(std::move(*core));
    }
  }
  auto table = NamedSubnetExports::try_new(exports);
  if (!table) return base::fail(provision_error(table.error()));

  for (auto& a : authorities) c = ZuraNodeConfig::with_subnet_authority(std::move(c), std::move(a));
  c.subnet_attachment = attachment;
  c.subnet_control_channel = std::move(channel);
  for (auto& e : exports) c = ZuraNodeConfig::with_subnet_export(std::move(c), std::move(e));
  out.exports = std::move(*table);
  return out;
}

base::Result<base::SecretBytes<32>, NodeConfigError> identity_seed_from_keyword(
    std::span<const uint8_t> seed) {
  if (seed.size() != 32) {
    return base::fail(config_error(NodeConfigErrorKind::InvalidIdentitySeed,
                                   "identity_seed must be 32 bytes, got " +
                                       std::to_string(seed.size())));
  }
  return base::SecretBytes<32>(seed.first<32>());
}

}  // namespace zav::zura
