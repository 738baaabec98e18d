#include "zura/node/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zura/channel/channel_config.h"
#include "zura/subnet/subnet_policy.h"

namespace zav::zura {
namespace {

using base::Duration;
using K = NodeConfigErrorKind;
using PK = SubnetProvisionErrorKind;

const std::string kPskHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

base::SecretBytes<32> test_psk() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return base::SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

ZuraNodeConfig base_config() {
  return ZuraNodeConfig::create(base::SocketAddr::loopback_v4(7000), test_psk());
}

SubnetKey key_of(uint8_t b) {
  SubnetKey k;
  k.fill(b);
  return k;
}

NamedSubnetExport export_named(std::string name) {
  return NamedSubnetExport{std::move(name), SubnetExportBinding{key_of(0xaa), SubnetId(0x01000000), 1},
                           SubnetExportAccess::SameOrg};
}

// ---- the record ----

TEST(ZuraNodeConfig, DefaultsOfEveryMember) {
  const ZuraNodeConfig c = base_config();
  EXPECT_EQ(c.bind_addr, base::SocketAddr::loopback_v4(7000));
  EXPECT_TRUE(c.psk == test_psk());

  struct DurationCase {
    const char* name;
    Duration ZuraNodeConfig::*member;
    Duration expected;
  };
  for (const DurationCase& d : std::initializer_list<DurationCase>{
           {"heartbeat_interval", &ZuraNodeConfig::heartbeat_interval, Duration::from_secs(5)},
           {"session_timeout", &ZuraNodeConfig::session_timeout, Duration::from_secs(30)},
           {"capability_gc_interval", &ZuraNodeConfig::capability_gc_interval, Duration::from_secs(60)},
           {"handshake_timeout", &ZuraNodeConfig::handshake_timeout, Duration::from_secs(5)},
           {"stream_idle_timeout", &ZuraNodeConfig::stream_idle_timeout, Duration::from_secs(300)},
           {"membership_ack_timeout", &ZuraNodeConfig::membership_ack_timeout, Duration::from_secs(5)},
           {"capability_reannounce_interval", &ZuraNodeConfig::capability_reannounce_interval,
            Duration::from_secs(150)},
           {"capability_reannounce_min_interval", &ZuraNodeConfig::capability_reannounce_min_interval,
            Duration::from_secs(10)},
           {"capability_change_debounce", &ZuraNodeConfig::capability_change_debounce,
            Duration::from_millis(100)},
           {"event_pingwave_min_spacing", &ZuraNodeConfig::event_pingwave_min_spacing,
            Duration::from_millis(250)},
           {"sensing_max_interval", &ZuraNodeConfig::sensing_max_interval, Duration::from_secs(30)},
           {"sensing_min_interval", &ZuraNodeConfig::sensing_min_interval, Duration::from_millis(50)},
           {"token_sweep_interval", &ZuraNodeConfig::token_sweep_interval, Duration::from_secs(30)},
           {"auth_failure_window", &ZuraNodeConfig::auth_failure_window, Duration::from_secs(60)},
           {"auth_throttle_duration", &ZuraNodeConfig::auth_throttle_duration, Duration::from_secs(30)},
       })
    EXPECT_EQ(c.*d.member, d.expected) << d.name;

  struct CountCase {
    const char* name;
    uint64_t ZuraNodeConfig::*member;
    uint64_t expected;
  };
  for (const CountCase& n : std::initializer_list<CountCase>{
           {"handshake_retries", &ZuraNodeConfig::handshake_retries, 3},
           {"max_streams_per_session", &ZuraNodeConfig::max_streams_per_session, 4096},
           {"recv_buffer_size", &ZuraNodeConfig::recv_buffer_size, 262'144},
           {"send_buffer_size", &ZuraNodeConfig::send_buffer_size, 262'144},
           {"router_queue_capacity", &ZuraNodeConfig::router_queue_capacity, 1024},
           {"router_quantum", &ZuraNodeConfig::router_quantum, 16},
           {"max_channels_per_peer", &ZuraNodeConfig::max_channels_per_peer, 1024},
           {"sensing_interest_quota", &ZuraNodeConfig::sensing_interest_quota, 512},
           {"packet_pool_size", &ZuraNodeConfig::packet_pool_size, 64},
       })
    EXPECT_EQ(c.*n.member, n.expected) << n.name;

  EXPECT_EQ(c.num_shards, 4);
  EXPECT_EQ(c.auth_failure_threshold, 16);
  EXPECT_EQ(c.sensing_miss_factor, 3u);
  EXPECT_EQ(c.subnet, SubnetId::global());
  EXPECT_EQ(c.admission_replay_config, (AdmissionReplayConfig{65'536, 4096, 16'384, 4096}));
  EXPECT_EQ(c.admission_failure_limiter_config, (AdmissionFailureLimiterConfig{4096, 64, 8}));
  EXPECT_EQ(c.default_stream_reliability, StreamReliability::FireAndForget);
  EXPECT_EQ(c.default_channel_visibility, ChannelVisibility::Global);

  // Flags: require_signed_capabilities, auto_direct_upgrade,
  // route_withdrawal_enabled and ack_ranges_enabled on; the rest off.
  EXPECT_TRUE(c.require_signed_capabilities);
  EXPECT_TRUE(c.auto_direct_upgrade);
  EXPECT_TRUE(c.route_withdrawal_enabled);
  EXPECT_TRUE(c.ack_ranges_enabled);
  EXPECT_FALSE(c.emit_owner_cert);
  EXPECT_FALSE(c.sensing_enabled);
  EXPECT_FALSE(c.default_reliable);
  EXPECT_FALSE(c.identity_configured);

  EXPECT_EQ(c.subnet_policy, nullptr);
  EXPECT_FALSE(c.reflex_override);
  EXPECT_TRUE(c.subnet_authorities.empty());
  EXPECT_FALSE(c.subnet_attachment);
  EXPECT_FALSE(c.subnet_control_channel);
  EXPECT_TRUE(c.subnet_exports.empty());
  EXPECT_FALSE(c.node_authority_dir);
  EXPECT_FALSE(c.sensing_incarnation);
  EXPECT_FALSE(c.sensing_owner_root);

  EXPECT_TRUE(c.validate()) << c.validate().error().message;
  EXPECT_TRUE(ZuraNodeConfig{}.validate());
}

TEST(ZuraNodeConfig, BuildersAppendInOrder) {
  SubnetAuthorityConfig first{{key_of(1)}, key_of(0x10), 60};
  SubnetAuthorityConfig second{{key_of(2), key_of(3)}, key_of(0x20), 120};
  ZuraNodeConfig c = ZuraNodeConfig::with_subnet_authority(base_config(), first);
  c = ZuraNodeConfig::with_subnet_authority(std::move(c), second);
  c = ZuraNodeConfig::with_subnet_export(std::move(c), export_named("b"));
  c = ZuraNodeConfig::with_subnet_export(std::move(c), export_named("a"));
  ASSERT_EQ(c.subnet_authorities.size(), 2u);
  EXPECT_EQ(c.subnet_authorities[0], first);
  EXPECT_EQ(c.subnet_authorities[1], second);
  ASSERT_EQ(c.subnet_exports.size(), 2u);
  EXPECT_EQ(c.subnet_exports[0].name, "b");
  EXPECT_EQ(c.subnet_exports[1].name, "a");
  // The rest of the record travels through untouched.
  EXPECT_EQ(c.bind_addr, base::SocketAddr::loopback_v4(7000));
  EXPECT_TRUE(c.psk == test_psk());
  EXPECT_TRUE(c.validate());
}

TEST(ZuraNodeConfig, ValidityMessages) {
  struct Case {
    const char* what;
    std::function<void(ZuraNodeConfig&)> change;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero heartbeat", [](auto& c) { c.heartbeat_interval = Duration::zero(); },
       K::ZeroHeartbeatInterval, "heartbeat_interval must be > 0"},
      {"zero session timeout", [](auto& c) { c.session_timeout = Duration::zero(); },
       K::ZeroSessionTimeout, "session_timeout must be > 0"},
      {"zero shards", [](auto& c) { c.num_shards = 0; }, K::ZeroNumShards,
       "num_shards must be > 0"},
      {"zero packet pool", [](auto& c) { c.packet_pool_size = 0; }, K::ZeroPacketPoolSize,
       "packet_pool_size must be > 0"},
      {"empty export name", [](auto& c) { c.subnet_exports = {export_named("")}; },
       K::SubnetExports, "subnet:empty_export_name"},
      {"duplicate export name",
       [](auto& c) { c.subnet_exports = {export_named("x"), export_named("y"), export_named("x")}; },
       K::SubnetExports, "subnet:duplicate_export_name"},
      {"owner cert without authority", [](auto& c) { c.emit_owner_cert = true; },
       K::EmitOwnerCertWithoutAuthority,
       "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
       "authority"},
      {"zero router queue", [](auto& c) { c.router_queue_capacity = 0; },
       K::ZeroRouterQueueCapacity, "router_queue_capacity must be > 0"},
      {"limiter without peers", [](auto& c) { c.admission_failure_limiter_config.max_peers = 0; },
       K::InvalidAdmissionRateLimit, "invalid admission rate-limit config: max_peers must be > 0"},
      {"limiter without capacity", [](auto& c) { c.admission_failure_limiter_config.capacity = 0; },
       K::InvalidAdmissionRateLimit,
       "invalid admission rate-limit config: capacity and refill_per_sec must be > 0"},
      {"limiter without refill",
       [](auto& c) { c.admission_failure_limiter_config.refill_per_sec = 0; },
       K::InvalidAdmissionRateLimit,
       "invalid admission rate-limit config: capacity and refill_per_sec must be > 0"},
      {"replay max zero", [](auto& c) { c.admission_replay_config.max_entries = 0; },
       K::InvalidAdmissionReplay, "invalid AdmissionReplayConfig: replay max_entries must be > 0"},
      {"replay per caller zero",
       [](auto& c) { c.admission_replay_config.max_entries_per_caller = 0; },
       K::InvalidAdmissionReplay,
       "invalid AdmissionReplayConfig: replay max_entries_per_caller must be > 0"},
      {"replay per caller at max",
       [](auto& c) { c.admission_replay_config.max_entries_per_caller = 65'536; },
       K::InvalidAdmissionReplay,
       "invalid AdmissionReplayConfig: replay max_entries_per_caller (65536) must be < "
       "max_entries (65536)"},
      {"replay per external org zero",
       [](auto& c) { c.admission_replay_config.max_entries_per_external_org = 0; },
       K::InvalidAdmissionReplay,
       "invalid AdmissionReplayConfig: replay max_entries_per_external_org must be > 0"},
      {"replay reserve at max",
       [](auto& c) { c.admission_replay_config.owner_reserved_entries = 65'536; },
       K::InvalidAdmissionReplay,
       "invalid AdmissionReplayConfig: replay owner_reserved_entries (65536) must be < "
       "max_entries (65536); a reserve at or above the global cap leaves external callers "
       "nothing"},
      {"replay per org above pool",
       [](auto& c) {
         c.admission_replay_config.owner_reserved_entries = 62'000;
         c.admission_replay_config.max_entries_per_external_org = 3537;
       },
       K::InvalidAdmissionReplay,
       "invalid AdmissionReplayConfig: replay max_entries_per_external_org (3537) must be <= "
       "the external pool (3536 = max_entries - owner_reserved_entries)"},
      {"zero reannounce", [](auto& c) { c.capability_reannounce_interval = Duration::zero(); },
       K::ZeroReannounceInterval, "capability_reannounce_interval must be > 0"},
  };
  for (const Case& tc : cases) {
    ZuraNodeConfig c = base_config();
    tc.change(c);
    auto r = c.validate();
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.what;
    EXPECT_EQ(r.error().message, tc.message) << tc.what;
  }

  // Boundaries that pass: the external pool exactly filled, an authority
  // directory beside emit_owner_cert, the largest reannounce interval.
  ZuraNodeConfig c = base_config();
  c.admission_replay_config.owner_reserved_entries = 62'000;
  c.admission_replay_config.max_entries_per_external_org = 3536;
  c.emit_owner_cert = true;
  c.node_authority_dir = "authority";
  c.capability_reannounce_interval = Duration::never();
  EXPECT_TRUE(c.validate());

  // Several faults: the first rule in order decides.
  ZuraNodeConfig two = base_config();
  two.router_queue_capacity = 0;
  two.emit_owner_cert = true;
  EXPECT_EQ(two.validate().error().kind, K::EmitOwnerCertWithoutAuthority);
}

TEST(ZuraNodeConfig, DerivedValues) {
  ZuraNodeConfig c = base_config();
  EXPECT_EQ(c.failure_detector_timeout(), Duration::from_secs(30));
  EXPECT_EQ(c.route_staleness_limit(), Duration::from_secs(90));
  EXPECT_EQ(c.failed_session_retention(), Duration::from_secs(900));
  c.session_timeout = Duration(std::numeric_limits<uint64_t>::max() / 2, 0);
  EXPECT_TRUE(c.route_staleness_limit().is_never());
  EXPECT_TRUE(c.failed_session_retention().is_never());

  struct Lifetime {
    Duration interval, min_interval, periodic, on_change;
  };
  for (const Lifetime& l : std::initializer_list<Lifetime>{
           {Duration::from_secs(150), Duration::from_secs(10), Duration::from_secs(300),
            Duration::from_secs(300)},
           {Duration::from_secs(2), Duration::from_secs(10), Duration::from_secs(20),
            Duration::from_secs(20)},
           // Never less than a second.
           {Duration::from_millis(200), Duration::zero(), Duration::from_secs(1),
            Duration::from_secs(1)},
           // Periodic re-announcing off: announce-on-change carries 300 s.
           {Duration::never(), Duration::from_secs(10), Duration::never(), Duration::from_secs(300)},
       }) {
    c.capability_reannounce_interval = l.interval;
    c.capability_reannounce_min_interval = l.min_interval;
    EXPECT_EQ(c.announcement_lifetime(), l.periodic) << l.interval.as_millis_saturating();
    EXPECT_EQ(c.change_announcement_lifetime(), l.on_change) << l.interval.as_millis_saturating();
    EXPECT_EQ(c.periodic_reannounce_enabled(), !l.interval.is_never());
  }
  EXPECT_TRUE(c.announce_on_change_enabled());
  c.capability_change_debounce = Duration::never();
  EXPECT_FALSE(c.announce_on_change_enabled());

  struct Emitter {
    Duration min_interval, max_interval, expected;
  };
  for (const Emitter& e : std::initializer_list<Emitter>{
           {Duration::from_millis(50), Duration::from_secs(30), Duration::from_millis(50)},
           {Duration::zero(), Duration::from_millis(20), Duration::from_millis(20)},
           {Duration::zero(), Duration::zero(), Duration::from_millis(50)},
           {Duration::from_secs(1), Duration::zero(), Duration::from_secs(1)},
           {Duration::from_secs(40), Duration::from_secs(30), Duration::from_secs(30)},
       }) {
    c.sensing_min_interval = e.min_interval;
    c.sensing_max_interval = e.max_interval;
    EXPECT_EQ(c.origin_emitter_interval(), e.expected) << e.min_interval.as_millis_saturating();
  }

  // An origin emitter needs both the switch and an incarnation.
  EXPECT_FALSE(c.has_origin_emitter());
  c.sensing_enabled = true;
  EXPECT_FALSE(c.has_origin_emitter());
  c.sensing_incarnation = 7;
  EXPECT_TRUE(c.has_origin_emitter());

  c.subnet = SubnetId(0x0A000000);
  EXPECT_EQ(c.effective_subnet_attachment(), SubnetId(0x0A000000));
  c.subnet_attachment = SubnetId(0x0A140000);
  EXPECT_EQ(c.effective_subnet_attachment(), SubnetId(0x0A140000));

  std::array<uint8_t, 32> own;
  own.fill(0x11);
  EXPECT_EQ(c.interest_owner_root(own), own);
  std::array<uint8_t, 32> root;
  root.fill(0x22);
  c.sensing_owner_root = root;
  EXPECT_EQ(c.interest_owner_root(own), root);

  EXPECT_EQ(ZuraNodeConfig::connect_retry_pause(1), Duration::from_millis(100));
  EXPECT_EQ(ZuraNodeConfig::connect_retry_pause(3), Duration::from_millis(300));
}

TEST(ZuraNodeConfig, CopiesShareThePolicyAndChannelText) {
  ZuraNodeConfig c = base_config();
  c.subnet_policy = std::make_shared<const SubnetPolicy>();
  c.subnet_control_channel = *ChannelName::create("subnet/control");
  ZuraNodeConfig copy = c;
  EXPECT_EQ(copy.subnet_policy.get(), c.subnet_policy.get());
  EXPECT_EQ(copy.subnet_control_channel->as_str().data(), c.subnet_control_channel->as_str().data());
}

// ---- the JSON entry ----

std::string json_with(const std::string& extra) {
  std::string out = R"({"bind_addr":"127.0.0.1:7000","psk_hex":")" + kPskHex + "\"";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

std::string authority_json(const std::string& a, const std::string& roots, uint64_t life) {
  return R"({"authority_hex":")" + a + R"(","root_hexes":[)" + roots +
         R"(],"maximum_grant_lifetime_secs":)" + std::to_string(life) + "}";
}

std::string export_json(const std::string& name, const std::string& access,
                        const std::string& levels, const std::string& authority = kA) {
  return R"({"name":")" + name + R"(","access":")" + access +
         R"(","binding":{"subnet":{"authority_hex":")" + authority + R"(","path":{"levels":[)" +
         levels + R"(]}},"topology_epoch":9}})";
}

TEST(ZuraNodeConfigJson, RequiredOnlyGivesTheDefaults) {
  auto s = config_from_json(json_with(""));
  ASSERT_TRUE(s) << s.error().message;
  const ZuraNodeConfig& c = s->config;
  EXPECT_EQ(c.bind_addr, base::SocketAddr::loopback_v4(7000));
  EXPECT_TRUE(c.psk == test_psk());
  EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
  EXPECT_EQ(c.session_timeout, Duration::from_secs(30));
  EXPECT_EQ(c.num_shards, 4);
  EXPECT_EQ(c.capability_gc_interval, Duration::from_secs(60));
  EXPECT_TRUE(c.require_signed_capabilities);
  EXPECT_EQ(c.subnet, SubnetId::global());
  EXPECT_EQ(c.subnet_policy, nullptr);
  EXPECT_TRUE(c.subnet_authorities.empty());
  EXPECT_FALSE(c.subnet_attachment);
  EXPECT_FALSE(c.subnet_control_channel);
  EXPECT_TRUE(c.subnet_exports.empty());
  EXPECT_FALSE(c.reflex_override);
  EXPECT_TRUE(c.auto_direct_upgrade);
  EXPECT_FALSE(c.identity_configured);
  EXPECT_FALSE(s->identity_seed);
  EXPECT_FALSE(s->try_port_mapping);
  EXPECT_TRUE(c.validate());

  // null is absence for every optional member.
  auto nulls = config_from_json(json_with(
      R"("heartbeat_ms":null,"session_timeout_ms":null,"num_shards":null,"subnet":null,)"
      R"("subnet_policy":null,"identity_seed_hex":null,"reflex_override":null)"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(nulls->config.heartbeat_interval, Duration::from_secs(5));
  EXPECT_EQ(nulls->config.session_timeout, Duration::from_secs(30));
  EXPECT_EQ(nulls->config.subnet_policy, nullptr);
  EXPECT_FALSE(nulls->identity_seed);
}

TEST(ZuraNodeConfigJson, EveryKeyConverts) {
  struct Case {
    std::string member;
    std::function<void(const ZuraNewSettings&)> check;
  };
  const std::vector<Case> cases = {
      {R"("heartbeat_ms":1500)",
       [](const auto& s) { EXPECT_EQ(s.config.heartbeat_interval, Duration(1, 500'000'000)); }},
      {R"("session_timeout_ms":45001)",
       [](const auto& s) { EXPECT_EQ(s.config.session_timeout, Duration(45, 1'000'000)); }},
      {R"("num_shards":65535)", [](const auto& s) { EXPECT_EQ(s.config.num_shards, 65535); }},
      {R"("capability_gc_interval_ms":0)",
       [](const auto& s) { EXPECT_EQ(s.config.capability_gc_interval, Duration::zero()); }},
      {R"("require_signed_capabilities":false)",
       [](const auto& s) { EXPECT_FALSE(s.config.require_signed_capabilities); }},
      {R"("subnet":[10,20])",
       [](const auto& s) { EXPECT_EQ(s.config.subnet, SubnetId(0x0A140000)); }},
      {R"("subnet":[0])", [](const auto& s) { EXPECT_EQ(s.config.subnet, SubnetId(0)); }},
      {R"("subnet_policy":{"rules":[{"tag_prefix":"region:","level":0,"values":{"eu":1,"us":2}},)"
       R"({"tag_prefix":"zone:","level":1}]})",
       [](const auto& s) {
         ASSERT_NE(s.config.subnet_policy, nullptr);
         const auto& rules = s.config.subnet_policy->rules();
         ASSERT_EQ(rules.size(), 2u);
         EXPECT_EQ(rules[0].tag_prefix, "region:");
         EXPECT_EQ(rules[0].values.at("us"), 2);
         EXPECT_EQ(rules[1].level, 1);
         EXPECT_TRUE(rules[1].values.empty());
         std::vector<std::string> tags{"region:us"};
         EXPECT_EQ(s.config.subnet_policy->assign_from_rendered_tags(tags), SubnetId(0x02000000));
       }},
      {R"("subnet_policy":{})",
       [](const auto& s) {
         ASSERT_NE(s.config.subnet_policy, nullptr);
         EXPECT_TRUE(s.config.subnet_policy->rules().empty());
       }},
      {R"("subnet_authorities":[)" + authority_json(kA, "\"" + kB + "\"", 60) + "," +
           authority_json(kC, "\"" + kA + "\",\"" + kB + "\"", 120) + "]",
       [](const auto& s) {
         ASSERT_EQ(s.config.subnet_authorities.size(), 2u);
         EXPECT_EQ(s.config.subnet_authorities[0].authority, key_of(0xaa));
         EXPECT_EQ(s.config.subnet_authorities[0].roots, std::vector<SubnetKey>{key_of(0xbb)});
         EXPECT_EQ(s.config.subnet_authorities[1].authority, key_of(0xcc));
         EXPECT_EQ(s.config.subnet_authorities[1].maximum_grant_lifetime_secs, 120u);
       }},
      {R"("subnet_attachment":[10,20,30])",
       [](const auto& s) { EXPECT_EQ(s.config.subnet_attachment, SubnetId(0x0A141E00)); }},
      {R"("subnet_attachment":[])",
       [](const auto& s) { EXPECT_EQ(s.config.subnet_attachment, SubnetId(0)); }},
      {R"("subnet_control_channel":"subnet/control")",
       [](const auto& s) {
         ASSERT_TRUE(s.config.subnet_control_channel);
         EXPECT_EQ(s.config.subnet_control_channel->as_str(), "subnet/control");
       }},
      {R"("subnet_exports":[)" + export_json("b", "granted", "1,2") + "," +
           export_json("a", "sameOrg", "") + "]",
       [](const auto& s) {
         ASSERT_EQ(s.config.subnet_exports.size(), 2u);
         EXPECT_EQ(s.config.subnet_exports[0].name, "b");
         EXPECT_EQ(s.config.subnet_exports[0].access, SubnetExportAccess::Granted);
         EXPECT_EQ(s.config.subnet_exports[0].binding.subnet, SubnetId(0x01020000));
         EXPECT_EQ(s.config.subnet_exports[0].binding.topology_epoch, 9u);
         EXPECT_EQ(s.config.subnet_exports[1].access, SubnetExportAccess::SameOrg);
       }},
      {R"("identity_seed_hex":")" + std::string(64, 'F') + "\"",
       [](const auto& s) {
         EXPECT_TRUE(s.config.identity_configured);
         ASSERT_TRUE(s.identity_seed);
         std::array<uint8_t, 32> ff;
         ff.fill(0xff);
         EXPECT_TRUE(*s.identity_seed == base::SecretBytes<32>(std::span<const uint8_t, 32>(ff)));
       }},
      {R"("reflex_override":"[2001:db8::1]:9000")",
       [](const auto& s) {
         EXPECT_EQ(s.config.reflex_override, base::SocketAddr::parse("[2001:db8::1]:9000"));
       }},
      {R"("auto_direct_upgrade":false)",
       [](const auto& s) { EXPECT_FALSE(s.config.auto_direct_upgrade); }},
      {R"("try_port_mapping":true)", [](const auto& s) { EXPECT_TRUE(s.try_port_mapping); }},
      // Keys outside the record are ignored.
      {R"("membership_ack_timeout_ms":1,"extra":{"a":[1]})",
       [](const auto& s) {
         EXPECT_EQ(s.config.membership_ack_timeout, Duration::from_secs(5));
       }},
  };
  for (const Case& tc : cases) {
    auto s = config_from_json(json_with(tc.member));
    ASSERT_TRUE(s) << tc.member << ": " << s.error().message;
    tc.check(*s);
  }

  // An IPv6 bind address and upper-case key digits.
  std::string upper = kPskHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto v6 = config_from_json(R"({"bind_addr":"[::1]:0","psk_hex":")" + upper + "\"}");
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(v6->config.bind_addr, base::SocketAddr::parse("[::1]:0"));
  EXPECT_TRUE(v6->config.psk == test_psk());
}

TEST(ZuraNodeConfigJson, RefusalsByStep) {
  struct Case {
    std::string text;
    K kind;
    std::string message;  // empty: only the kind is checked
  };
  const std::string auth_ok = authority_json(kA, "\"" + kB + "\"", 60);
  const std::vector<Case> cases = {
      // What the reader refuses.
      {"", K::Unreadable, ""},
      {json_with("") + "x", K::Unreadable, ""},
      {R"({"psk_hex":")" + kPskHex + "\"}", K::Unreadable, ""},
      {R"({"bind_addr":"127.0.0.1:1"})", K::Unreadable, ""},
      {json_with(R"("heartbeat_ms":1,"heartbeat_ms":2)"), K::Unreadable, ""},
      {json_with(R"("heartbeat_ms":1.5)"), K::Unreadable, ""},
      {json_with(R"("heartbeat_ms":"5")"), K::Unreadable, ""},
      {json_with(R"("num_shards":65536)"), K::Unreadable, ""},
      {json_with(R"("subnet":[-1])"), K::Unreadable, ""},
      {json_with(R"("subnet_attachment":[300])"), K::Unreadable, ""},
      {json_with(R"("try_port_mapping":null)"), K::Unreadable, ""},
      {json_with(R"("subnet_policy":{"rules":[{"level":0}]})"), K::Unreadable, ""},
      {json_with(R"("subnet_policy":{"rules":[{"tag_prefix":"a","level":0,"level":1}]})"),
       K::Unreadable, ""},
      {"[\"127.0.0.1:1\",\"" + kPskHex + "\"]", K::Unreadable, ""},
      {json_with(R"("heartbeat_ms":0)"), K::ZeroHeartbeatInterval, "heartbeat_ms must be > 0"},
      {json_with(R"("session_timeout_ms":0)"), K::ZeroSessionTimeout,
       "session_timeout_ms must be > 0"},
      // Values that do not convert.
      {R"({"bind_addr":"localhost:9000","psk_hex":")" + kPskHex + "\"}", K::InvalidAddress,
       "invalid address: invalid socket address syntax"},
      {R"({"bind_addr":"127.0.0.1:1","psk_hex":")" + kPskHex.substr(0, 62) + "\"}", K::InvalidPsk,
       "PSK must be 32 bytes (64 hex chars)"},
      {R"({"bind_addr":"127.0.0.1:1","psk_hex":")" + kPskHex + "00\"}", K::InvalidPsk,
       "PSK must be 32 bytes (64 hex chars)"},
      {R"({"bind_addr":"127.0.0.1:1","psk_hex":")" + kPskHex.substr(0, 63) + "g\"}", K::InvalidPsk,
       "invalid PSK hex: Invalid character 'g' at position 63"},
      {json_with(R"("subnet":[])"), K::InvalidSubnet, "subnet: levels must have at least one entry"},
      {json_with(R"("subnet":[1,2,3,4,5])"), K::InvalidSubnet,
       "subnet: levels must have at most 4 entries, got 5"},
      {json_with(R"("subnet":[1,256])"), K::InvalidSubnet,
       "subnet: level 1 value 256 exceeds u8 range"},
      {json_with(R"("subnet_policy":{"rules":[{"tag_prefix":"a","level":4}]})"),
       K::InvalidSubnetPolicy, "subnet: rule level must be 0..=3, got 4"},
      {json_with(R"("subnet_policy":{"rules":[{"tag_prefix":"a","level":0,"values":{"gpu":0}}]})"),
       K::InvalidSubnetPolicy, "subnet: rule value for \"gpu\" must be in 1..=255 (0 is reserved)"},
      {json_with(R"("subnet_policy":{"rules":[{"tag_prefix":"a","level":0,"values":{"gpu":256}}]})"),
       K::InvalidSubnetPolicy, "subnet: rule value for gpu value 256 exceeds u8 range"},
      {json_with(R"("subnet_authorities":[)" + authority_json(std::string(63, 'a'), "", 60) + "]"),
       K::SubnetProvision, "subnet:invalid_id_hex"},
      {json_with(R"("subnet_authorities":[)" + auth_ok + "," + auth_ok + "]"), K::SubnetProvision,
       "subnet:duplicate_authority"},
      {json_with(R"("subnet_authorities":[)" + authority_json(kA, "", 60) + "]"),
       K::SubnetProvision, "subnet:empty_authority_roots"},
      {json_with(R"("subnet_authorities":[)" + authority_json(kA, "\"" + kB + "\"", 0) + "]"),
       K::SubnetProvision, "subnet:zero_grant_lifetime"},
      {json_with(R"("subnet_attachment":[1,1,1,1,1])"), K::SubnetProvision,
       "subnet:path_too_deep"},
      {json_with(R"("subnet_control_channel":"bad name")"), K::InvalidControlChannel,
       "invalid subnet_control_channel: invalid character ' ' in channel name"},
      {json_with(R"("subnet_exports":[)" + export_json("a", "same-org", "1") + "]"),
       K::SubnetProvision, "subnet:invalid_access"},
      {json_with(R"("subnet_exports":[)" + export_json("a", "granted", "1,1,1,1,1") + "]"),
       K::SubnetProvision, "subnet:path_too_deep"},
      {json_with(R"("reflex_override":"1.2.3.4")"), K::InvalidReflexOverride,
       "invalid reflex_override: invalid socket address syntax"},
      {json_with(R"("identity_seed_hex":")" + std::string(62, 'a') + "\""), K::InvalidIdentitySeed,
       "invalid identity_seed_hex: identity seed must be 32 bytes (64 hex chars)"},
      // The earliest step decides: the policy before the authorities, the
      // address before the key.
      {json_with(R"("subnet_authorities":[)" + authority_json(kA, "", 60) +
                 R"(],"subnet_policy":{"rules":[{"tag_prefix":"a","level":9}]})"),
       K::InvalidSubnetPolicy, ""},
      {R"({"bind_addr":"x","psk_hex":"zz"})", K::InvalidAddress, ""},
  };
  for (const Case& tc : cases) {
    auto s = config_from_json(tc.text);
    ASSERT_FALSE(s) << tc.text;
    EXPECT_EQ(s.error().kind, tc.kind) << tc.text << ": " << s.error().message;
    if (!tc.message.empty()) {
      EXPECT_EQ(s.error().message, tc.message) << tc.text;
    }
  }
  auto e = config_from_json(json_with(R"("subnet_exports":[)" + export_json("a", "x", "1") + "]"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().provision, SubnetProvisionError(PK::InvalidAccess));
}

TEST(ZuraNodeConfigJson, DuplicateExportsPassTheEntryAndFailValidation) {
  auto s = config_from_json(json_with(R"("subnet_exports":[)" + export_json("a", "granted", "1") +
                                      "," + export_json("a", "granted", "2") + "]"));
  ASSERT_TRUE(s) << s.error().message;
  auto v = s->config.validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "subnet:duplicate_export_name");
}

// ---- the Python entry ----

ZavZuraKeywords keywords() {
  ZavZuraKeywords k;
  k.bind_addr = "127.0.0.1:7000";
  k.psk = kPskHex;
  return k;
}

SubnetExportKeywords export_kw(std::string name, std::string access, std::vector<uint32_t> levels) {
  return SubnetExportKeywords{std::move(name), std::move(access), kA, std::move(levels), 4};
}

TEST(ZuraNodeConfigKeywords, NoneKeepsTheDefaults) {
  auto s = config_from_keywords(keywords());
  ASSERT_TRUE(s) << s.error().message;
  const ZuraNodeConfig& c = s->config;
  EXPECT_EQ(c.bind_addr, base::SocketAddr::loopback_v4(7000));
  EXPECT_TRUE(c.psk == test_psk());
  EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
  EXPECT_EQ(c.session_timeout, Duration::from_secs(30));
  EXPECT_EQ(c.num_shards, 4);
  EXPECT_EQ(c.capability_gc_interval, Duration::from_secs(60));
  EXPECT_TRUE(c.require_signed_capabilities);
  EXPECT_TRUE(c.auto_direct_upgrade);
  EXPECT_EQ(c.subnet_policy, nullptr);
  EXPECT_FALSE(c.subnet_attachment);
  EXPECT_TRUE(c.subnet_exports.empty());
  EXPECT_TRUE(s->exports.entries().empty());
  EXPECT_TRUE(c.validate());
}

TEST(ZuraNodeConfigKeywords, EveryKeywordConverts) {
  ZavZuraKeywords k = keywords();
  k.heartbeat_interval_ms = 1500;
  k.session_timeout_ms = 2001;
  k.num_shards = 8;
  k.capability_gc_interval_ms = 250;
  k.require_signed_capabilities = false;
  k.subnet = std::vector<uint32_t>{3, 7};
  k.subnet_policy = SubnetPolicyKeywords{{SubnetRuleKeywords{"gpu:", 2, {{"a100", 5}, {"h100", 6}}}}};
  k.reflex_override = "203.0.113.5:4000";
  k.auto_direct_upgrade = false;
  k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{{kA, {kB}, 60}};
  k.subnet_attachment = std::vector<uint32_t>{};
  k.subnet_control_channel = "ctl";
  k.subnet_exports = std::vector<SubnetExportKeywords>{export_kw("svc", "same_org", {3, 7})};

  auto s = config_from_keywords(k);
  ASSERT_TRUE(s) << s.error().message;
  const ZuraNodeConfig& c = s->config;
  EXPECT_EQ(c.heartbeat_interval, Duration(1, 500'000'000));
  EXPECT_EQ(c.session_timeout, Duration(2, 1'000'000));
  EXPECT_EQ(c.num_shards, 8);
  EXPECT_EQ(c.capability_gc_interval, Duration::from_millis(250));
  EXPECT_FALSE(c.require_signed_capabilities);
  EXPECT_EQ(c.subnet, SubnetId(0x03070000));
  ASSERT_NE(c.subnet_policy, nullptr);
  ASSERT_EQ(c.subnet_policy->rules().size(), 1u);
  EXPECT_EQ(c.subnet_policy->rules()[0].values.at("h100"), 6);
  EXPECT_EQ(c.reflex_override, base::SocketAddr::parse("203.0.113.5:4000"));
  EXPECT_FALSE(c.auto_direct_upgrade);
  ASSERT_EQ(c.subnet_authorities.size(), 1u);
  EXPECT_EQ(c.subnet_authorities[0].authority, key_of(0xaa));
  EXPECT_EQ(c.subnet_attachment, SubnetId(0));
  EXPECT_EQ(c.effective_subnet_attachment(), SubnetId(0));
  ASSERT_TRUE(c.subnet_control_channel);
  EXPECT_EQ(c.subnet_control_channel->as_str(), "ctl");
  ASSERT_EQ(c.subnet_exports.size(), 1u);
  EXPECT_EQ(c.subnet_exports[0].binding.subnet, SubnetId(0x03070000));
  EXPECT_EQ(c.subnet_exports[0].binding.topology_epoch, 4u);
  auto entry = s->exports.get("svc");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, SubnetExportAccess::SameOrg);
  EXPECT_TRUE(c.validate());
}

TEST(ZuraNodeConfigKeywords, RefusalTexts) {
  struct Case {
    const char* what;
    std::function<void(ZavZuraKeywords&)> change;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"host name", [](auto& k) { k.bind_addr = "localhost:9000"; }, K::InvalidAddress,
       "invalid address: invalid socket address syntax"},
      {"no port", [](auto& k) { k.bind_addr = "127.0.0.1"; }, K::InvalidAddress,
       "invalid address: invalid socket address syntax"},
      {"62 digits", [](auto& k) { k.psk = kPskHex.substr(0, 62); }, K::InvalidPsk,
       "PSK must be 32 bytes (64 hex chars)"},
      {"63 digits", [](auto& k) { k.psk = kPskHex.substr(0, 63); }, K::InvalidPsk,
       "invalid PSK hex: Odd number of digits"},
      {"zero heartbeat", [](auto& k) { k.heartbeat_interval_ms = 0; }, K::ZeroHeartbeatInterval,
       "heartbeat_interval_ms must be > 0"},
      {"zero session timeout", [](auto& k) { k.session_timeout_ms = 0; }, K::ZeroSessionTimeout,
       "session_timeout_ms must be > 0"},
      {"empty subnet", [](auto& k) { k.subnet = std::vector<uint32_t>{}; }, K::InvalidSubnet,
       "subnet: levels must have at least one entry"},
      {"five levels", [](auto& k) { k.subnet = std::vector<uint32_t>{1, 2, 3, 4, 5}; },
       K::InvalidSubnet, "subnet: levels must have at most 4 entries, got 5"},
      {"level above a byte", [](auto& k) { k.subnet = std::vector<uint32_t>{1, 256}; },
       K::InvalidSubnet, "subnet: level 1 value 256 exceeds u8 range"},
      {"rule level 4", [](auto& k) { k.subnet_policy = SubnetPolicyKeywords{{{"a", 4, {}}}}; },
       K::InvalidSubnetPolicy, "subnet: rule level must be 0..=3, got 4"},
      {"rule level 300", [](auto& k) { k.subnet_policy = SubnetPolicyKeywords{{{"a", 300, {}}}}; },
       K::InvalidSubnetPolicy, "subnet: rule level value 300 exceeds u8 range"},
      {"rule value 0",
       [](auto& k) { k.subnet_policy = SubnetPolicyKeywords{{{"a", 0, {{"g\"pu", 0}}}}}; },
       K::InvalidSubnetPolicy,
       "subnet: rule value for \"g\\\"pu\" must be in 1..=255 (0 is reserved)"},
      {"rule value 300",
       [](auto& k) { k.subnet_policy = SubnetPolicyKeywords{{{"a", 0, {{"gpu", 300}}}}}; },
       K::InvalidSubnetPolicy, "subnet: rule value for gpu value 300 exceeds u8 range"},
      {"reflex without port", [](auto& k) { k.reflex_override = "1.2.3.4"; },
       K::InvalidReflexOverride, "invalid reflex_override: invalid socket address syntax"},
      {"authority of 63 digits",
       [](auto& k) {
         k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{{std::string(63, 'a'), {}, 0}};
       },
       K::SubnetProvision, "subnet:invalid_id_hex"},
      {"authorities differing in case",
       [](auto& k) {
         k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{
             {kA, {kB}, 60}, {std::string(64, 'A'), {kB}, 60}};
       },
       K::SubnetProvision, "subnet:duplicate_authority"},
      {"repeated root",
       [](auto& k) { k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{{kA, {kB, kB}, 60}}; },
       K::SubnetProvision, "subnet:duplicate_authority_root"},
      {"attachment level 300 before depth",
       [](auto& k) { k.subnet_attachment = std::vector<uint32_t>{300, 1, 1, 1, 1}; },
       K::SubnetProvision, "subnet:invalid_path_level"},
      {"attachment five levels",
       [](auto& k) { k.subnet_attachment = std::vector<uint32_t>{1, 1, 1, 1, 1}; },
       K::SubnetProvision, "subnet:path_too_deep"},
      {"control channel", [](auto& k) { k.subnet_control_channel = ""; }, K::InvalidControlChannel,
       "invalid subnet_control_channel: channel name is empty"},
      {"export level before access",
       [](auto& k) { k.subnet_exports = std::vector{export_kw("a", "same-org", {256})}; },
       K::SubnetProvision, "subnet:invalid_path_level"},
      {"export access", [](auto& k) { k.subnet_exports = std::vector{export_kw("a", "same-org", {1})}; },
       K::SubnetProvision, "subnet:invalid_access"},
      {"export depth",
       [](auto& k) { k.subnet_exports = std::vector{export_kw("a", "granted", {1, 1, 1, 1, 1})}; },
       K::SubnetProvision, "subnet:path_too_deep"},
      {"empty export name", [](auto& k) { k.subnet_exports = std::vector{export_kw("", "granted", {})}; },
       K::SubnetProvision, "subnet:empty_export_name"},
      // A duplicate name is found only after every export converted.
      {"duplicate export name after conversion",
       [](auto& k) {
         k.subnet_exports = std::vector{export_kw("a", "granted", {}), export_kw("a", "granted", {}),
                                        export_kw("b", "nope", {})};
       },
       K::SubnetProvision, "subnet:invalid_access"},
      {"duplicate export name",
       [](auto& k) {
         k.subnet_exports = std::vector{export_kw("a", "granted", {}), export_kw("a", "sameOrg", {})};
       },
       K::SubnetProvision, "subnet:duplicate_export_name"},
      // The earliest step decides, whatever the keyword order.
      {"policy before authorities",
       [](auto& k) {
         k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{{kA, {}, 60}};
         k.subnet_policy = SubnetPolicyKeywords{{{"a", 4, {}}}};
       },
       K::InvalidSubnetPolicy, "subnet: rule level must be 0..=3, got 4"},
      {"authorities before the control channel",
       [](auto& k) {
         k.subnet_control_channel = "";
         k.subnet_authorities = std::vector<SubnetAuthorityConfigDto>{{kA, {}, 60}};
       },
       K::SubnetProvision, "subnet:empty_authority_roots"},
      {"address before key",
       [](auto& k) {
         k.bind_addr = "nowhere";
         k.psk = "zz";
       },
       K::InvalidAddress, "invalid address: invalid socket address syntax"},
  };
  for (const Case& tc : cases) {
    ZavZuraKeywords k = keywords();
    tc.change(k);
    auto s = config_from_keywords(k);
    ASSERT_FALSE(s) << tc.what;
    EXPECT_EQ(s.error().kind, tc.kind) << tc.what;
    EXPECT_EQ(s.error().message, tc.message) << tc.what;
  }
}

TEST(ZuraNodeConfigKeywords, IdentitySeedLength) {
  std::vector<uint8_t> seed(32, 7);
  auto ok = identity_seed_from_keyword(seed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->span()[31], 7);
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    auto bad = identity_seed_from_keyword(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, K::InvalidIdentitySeed);
    EXPECT_EQ(bad.error().message, "identity_seed must be 32 bytes, got " + std::to_string(n));
  }
}

}  // namespace
}  // namespace zav::zura
