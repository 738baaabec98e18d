// ZuraNodeConfig: the complete configuration of one mesh node, filled once
// before the node exists and kept by value inside it for the node's whole
// life; and the two ways hosts fill it: the `ZavZura` keyword values and the
// JSON text of `zav_zura_new`.
//
// Units: durations are base::Duration (whole seconds plus nanoseconds, the
// largest value meaning "never" where a member says so); counts and sizes
// are u64 unless the member says otherwise. Millisecond inputs convert
// exactly (ms / 1000 seconds, ms % 1000 milliseconds as nanoseconds).
//
// A plain value type: not thread-safe to mutate, safe for concurrent reads
// once built. Copies share the subnet policy and the control channel's text.
// It holds the pre-shared key: never print or log it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/secure.h"
#include "base/socket_addr.h"
#include "zura/channel/channel_name.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

class SubnetPolicy;
// Declared in zura/channel/channel_config.h: 0 subnet-local, 1
// parent-visible, 2 exported, 3 global.
enum class ChannelVisibility : uint8_t;

// Bounds of the org admission replay guard. Every maximum must be non-zero,
// `max_entries_per_caller` and `owner_reserved_entries` below `max_entries`,
// and `max_entries_per_external_org` at most the external pool
// (`max_entries - owner_reserved_entries`).
struct AdmissionReplayConfig {
  uint64_t max_entries = 65'536;
  uint64_t max_entries_per_caller = 4096;
  uint64_t owner_reserved_entries = 16'384;
  uint64_t max_entries_per_external_org = 4096;
  friend bool operator==(const AdmissionReplayConfig&, const AdmissionReplayConfig&) = default;
};

enum class ReplayConfigErrorKind : uint8_t {
  ZeroMaxEntries = 0,           // "replay max_entries must be > 0"
  ZeroPerCaller = 1,            // "replay max_entries_per_caller must be > 0"
  PerCallerNotBelowMax = 2,     // "replay max_entries_per_caller (v) must be < max_entries (m)"
  ZeroPerExternalOrg = 3,       // "replay max_entries_per_external_org must be > 0"
  ReserveNotBelowMax = 4,       // "replay owner_reserved_entries (v) must be < max_entries (m); ..."
  PerExternalOrgAbovePool = 5,  // "replay max_entries_per_external_org (v) must be <= the external pool (p = ...)"
};
using ReplayConfigError = base::KindError<ReplayConfigErrorKind>;

// The replay guard's own check, in the order of the kinds above.
[[nodiscard]] base::Result<void, ReplayConfigError> check_admission_replay_config(
    const AdmissionReplayConfig& config);

// Per-peer token buckets of failed org admissions: at most `max_peers`
// tracked peers, `capacity` tokens each, `refill_per_sec` tokens added per
// whole second. All three must be non-zero.
struct AdmissionFailureLimiterConfig {
  uint64_t max_peers = 4096;
  uint32_t capacity = 64;
  uint32_t refill_per_sec = 8;
  friend bool operator==(const AdmissionFailureLimiterConfig&,
                         const AdmissionFailureLimiterConfig&) = default;
};

// The reliability byte of streams a session creates on demand.
enum class StreamReliability : uint8_t { FireAndForget = 0, Reliable = 1 };

enum class NodeConfigErrorKind : uint8_t {
  // Rules of the record itself (validate()).
  ZeroHeartbeatInterval,          // "heartbeat_interval must be > 0"
  ZeroSessionTimeout,             // "session_timeout must be > 0"
  ZeroNumShards,                  // "num_shards must be > 0"
  ZeroPacketPoolSize,             // "packet_pool_size must be > 0"
  SubnetExports,                  // "subnet:" + kind (empty or duplicate export name)
  EmitOwnerCertWithoutAuthority,  // "emit_owner_cert requires node_authority_dir: ..."
  ZeroRouterQueueCapacity,        // "router_queue_capacity must be > 0"
  InvalidAdmissionRateLimit,      // "invalid admission rate-limit config: ..."
  InvalidAdmissionReplay,         // "invalid AdmissionReplayConfig: " + guard's reason
  ZeroReannounceInterval,         // "capability_reannounce_interval must be > 0"
  // Conversions of the entry points.
  Unreadable,             // the JSON text is not a ZuraNewConfig (syntax, types, ranges, ...)
  InvalidAddress,         // "invalid address: ..."
  InvalidPsk,             // "invalid PSK hex: ..." / "PSK must be 32 bytes (64 hex chars)"
  InvalidReflexOverride,  // "invalid reflex_override: ..."
  InvalidSubnet,          // "subnet: levels must ..." / "subnet: level i value v exceeds u8 range"
  InvalidSubnetPolicy,    // "subnet: rule level must be 0..=3, got n" and the rule value texts
  SubnetProvision,        // "subnet:" + kind of `provision` (authorities, attachment, exports)
  InvalidControlChannel,  // "invalid subnet_control_channel: " + the channel-name error
  InvalidIdentitySeed,    // "identity_seed must be 32 bytes, got n" / "invalid identity_seed_hex: ..."
};

// A refused setting. Fronts map the kind to their own codes and exception
// classes; `message` is the display text.
struct NodeConfigError {
  NodeConfigErrorKind kind{};
  std::string message;
  std::optional<SubnetProvisionError> provision;  // SubnetProvision and SubnetExports only

  [[nodiscard]] const std::string& to_string() const { return message; }
  friend bool operator==(const NodeConfigError&, const NodeConfigError&) = default;
};

struct ZuraNodeConfig {
  // ---- settings the entry points expose ----
  base::SocketAddr bind_addr;  // local UDP address of the node socket
  base::SecretBytes<32> psk;   // mixed into every Noise handshake
  base::Duration heartbeat_interval = base::Duration::from_secs(5);
  // Failure-detector timeout; 3x is the route and proximity staleness limit,
  // 30x how long a failed peer's session is kept.
  base::Duration session_timeout = base::Duration::from_secs(30);
  uint16_t num_shards = 4;  // inbound event shards
  base::Duration capability_gc_interval = base::Duration::from_secs(60);
  bool require_signed_capabilities = true;
  SubnetId subnet = SubnetId::global();
  std::shared_ptr<const SubnetPolicy> subnet_policy;  // absent when null
  std::optional<base::SocketAddr> reflex_override;
  bool auto_direct_upgrade = true;
  std::vector<SubnetAuthorityConfig> subnet_authorities;  // with_subnet_authority appends
  std::optional<SubnetId> subnet_attachment;              // absent: `subnet` is the attachment
  std::optional<ChannelName> subnet_control_channel;
  std::vector<NamedSubnetExport> subnet_exports;  // with_subnet_export appends

  // ---- tuning values with no keyword or JSON key ----
  // Holds owner-membership.json, owner-audience.key and revocation-state.json.
  std::optional<std::filesystem::path> node_authority_dir;
  bool emit_owner_cert = false;  // only with node_authority_dir
  base::Duration handshake_timeout = base::Duration::from_secs(5);
  uint64_t handshake_retries = 3;  // attempts of one direct connect
  base::Duration stream_idle_timeout = base::Duration::from_secs(300);
  uint64_t max_streams_per_session = 4096;
  base::Duration membership_ack_timeout = base::Duration::from_secs(5);
  // never() switches periodic re-announcing off; zero is invalid.
  base::Duration capability_reannounce_interval = base::Duration::from_secs(150);
  base::Duration capability_reannounce_min_interval = base::Duration::from_secs(10);
  // never() switches announce-on-change off.
  base::Duration capability_change_debounce = base::Duration::from_millis(100);
  base::Duration event_pingwave_min_spacing = base::Duration::from_millis(250);
  base::Duration sensing_max_interval = base::Duration::from_secs(30);
  base::Duration sensing_min_interval = base::Duration::from_millis(50);  // zero means 50 ms
  base::Duration token_sweep_interval = base::Duration::from_secs(30);
  base::Duration auth_failure_window = base::Duration::from_secs(60);
  base::Duration auth_throttle_duration = base::Duration::from_secs(30);
  uint16_t auth_failure_threshold = 16;
  uint64_t recv_buffer_size = 262'144;  // bytes
  uint64_t send_buffer_size = 262'144;  // bytes
  uint64_t router_queue_capacity = 1024;  // per-stream queue of the fair scheduler
  uint64_t router_quantum = 16;           // packets per stream and round, times its weight
  uint64_t max_channels_per_peer = 1024;
  AdmissionReplayConfig admission_replay_config;
  AdmissionFailureLimiterConfig admission_failure_limiter_config;
  uint64_t sensing_interest_quota = 512;  // interests one downstream may hold
  uint32_t sensing_miss_factor = 3;
  bool sensing_enabled = false;
  // With sensing_enabled: an origin emitter. Beats are ordered by
  // (incarnation, sequence) and sequences restart with the process, so a
  // restarted node must be given a higher incarnation, or every receiver
  // drops its beats as replays until the sequence passes the old one.
  std::optional<uint64_t> sensing_incarnation;
  std::optional<std::array<uint8_t, 32>> sensing_owner_root;
  bool route_withdrawal_enabled = true;
  bool default_reliable = false;  // inbound streams reliable even without the packet's bit
  bool ack_ranges_enabled = true;
  uint64_t packet_pool_size = 64;  // packet builders per session
  StreamReliability default_stream_reliability = StreamReliability::FireAndForget;
  ChannelVisibility default_channel_visibility = ChannelVisibility{3};  // global
  // Set by the entries when the keypair comes from a caller's seed; org
  // client binding refuses a node whose keypair was generated.
  bool identity_configured = false;

  // Every other member at its default.
  [[nodiscard]] static ZuraNodeConfig create(base::SocketAddr bind_addr,
                                             const base::SecretBytes<32>& psk);
  // Appends one authority / one named export and hands the record back.
  [[nodiscard]] static ZuraNodeConfig with_subnet_authority(ZuraNodeConfig config,
                                                            SubnetAuthorityConfig authority);
  [[nodiscard]] static ZuraNodeConfig with_subnet_export(ZuraNodeConfig config,
                                                         NamedSubnetExport exported);

  // The record's validity rules; the first broken one decides the error.
  [[nodiscard]] base::Result<void, NodeConfigError> validate() const;

  // ---- values derived from the settings (multiplications saturate) ----
  [[nodiscard]] base::Duration failure_detector_timeout() const { return session_timeout; }
  [[nodiscard]] base::Duration route_staleness_limit() const {
    return session_timeout.saturating_mul(3);
  }
  [[nodiscard]] base::Duration failed_session_retention() const {
    return session_timeout.saturating_mul(30);
  }
  [[nodiscard]] bool periodic_reannounce_enabled() const {
    return !capability_reannounce_interval.is_never();
  }
  [[nodiscard]] bool announce_on_change_enabled() const {
    return !capability_change_debounce.is_never();
  }
  // Lifetime of periodic announcements: 2 x max(interval, min interval),
  // at least 1 s.
  [[nodiscard]] base::Duration announcement_lifetime() const;
  // Lifetime of announce-on-change announcements: 300 s when periodic
  // re-announcing is off, else announcement_lifetime().
  [[nodiscard]] base::Duration change_announcement_lifetime() const;
  // The origin emitter's minimum beat interval: sensing_min_interval (zero
  // means 50 ms), lowered to a non-zero smaller sensing_max_interval.
  [[nodiscard]] base::Duration origin_emitter_interval() const;
  [[nodiscard]] bool has_origin_emitter() const {
    return sensing_enabled && sensing_incarnation.has_value();
  }
  [[nodiscard]] SubnetId effective_subnet_attachment() const {
    return subnet_attachment.value_or(subnet);
  }
  // The interest table's owner: sensing_owner_root, else the node's own id.
  [[nodiscard]] std::array<uint8_t, 32> interest_owner_root(
      std::span<const uint8_t, 32> own_entity_id) const;
  // Pause after failed direct-connect attempt `attempt` (from 1): attempt x 100 ms.
  [[nodiscard]] static base::Duration connect_retry_pause(uint64_t attempt) {
    return base::Duration::from_millis(100).saturating_mul(attempt);
  }
};

// ---- the C entry: the JSON object ZuraNewConfig of zav_zura_new ----

// What the JSON text gives besides the record.
struct ZuraNewSettings {
  ZuraNodeConfig config;
  std::optional<base::SecretBytes<32>> identity_seed;  // absent: a fresh identity
  bool try_port_mapping = false;                       // read, has no effect
};

// Reads the text as a ZuraNewConfig and converts it, refusing with the
// first failing step: Unreadable for anything the reader refuses (syntax,
// member types, integer ranges, repeated members, a missing bind_addr or
// psk_hex, a null try_port_mapping) and, as the C entry counts it, for a
// zero heartbeat_ms or session_timeout_ms; the other kinds for values that
// do not convert. The record is not validated here.
[[nodiscard]] base::Result<ZuraNewSettings, NodeConfigError> config_from_json(
    std::string_view text);

// ---- the Python entry: ZavZura keyword values ----
//
// The binding converts the Python objects to these (its own type and
// missing-key errors come first); an absent optional is a keyword left at
// None.

struct SubnetRuleKeywords {
  std::string tag_prefix;
  uint32_t level = 0;
  std::vector<std::pair<std::string, uint32_t>> values;  // dict iteration order
};

struct SubnetPolicyKeywords {
  std::vector<SubnetRuleKeywords> rules;
};

struct SubnetExportKeywords {
  std::string name;
  std::string access;  // "same_org", "sameOrg" or "granted"
  std::string authority_hex;
  std::vector<uint32_t> levels;
  uint32_t topology_epoch = 0;
};

struct ZavZuraKeywords {
  std::string bind_addr;
  std::string psk;  // hex text
  std::optional<uint64_t> heartbeat_interval_ms;
  std::optional<uint64_t> session_timeout_ms;
  std::optional<uint16_t> num_shards;
  std::optional<uint64_t> capability_gc_interval_ms;
  std::optional<bool> require_signed_capabilities;
  std::optional<std::vector<uint32_t>> subnet;
  std::optional<SubnetPolicyKeywords> subnet_policy;
  std::optional<std::string> reflex_override;
  std::optional<bool> auto_direct_upgrade;
  std::optional<std::vector<SubnetAuthorityConfigDto>> subnet_authorities;
  std::optional<std::vector<uint32_t>> subnet_attachment;
  std::optional<std::string> subnet_control_channel;
  std::optional<std::vector<SubnetExportKeywords>> subnet_exports;
};

struct ZavZuraSettings {
  ZuraNodeConfig config;        // exports appended as well
  NamedSubnetExports exports;   // the checked export table the binding keeps
};

// Converts in the binding's order: address, key, timings (a zero heartbeat
// or session timeout refused), subnet, policy, reflex override, direct
// upgrade, authorities, attachment, control channel, exports.
[[nodiscard]] base::Result<ZavZuraSettings, NodeConfigError> config_from_keywords(
    const ZavZuraKeywords& keywords);

// The identity_seed keyword: exactly 32 bytes.
[[nodiscard]] base::Result<base::SecretBytes<32>, NodeConfigError> identity_seed_from_keyword(
    std::span<const uint8_t> seed);

}  // namespace zav::zura
