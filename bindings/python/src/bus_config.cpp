#include "bus_config.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "convert.h"

namespace zav::python {
namespace {

enum Arg : size_t {
  kNumShards,
  kRingBufferCapacity,
  kBackpressureMode,
  kRedisUrl,
  kRedisPrefix,
  kRedisPipelineSize,
  kRedisPoolSize,
  kRedisConnectTimeoutMs,
  kRedisCommandTimeoutMs,
  kRedisMaxStreamLen,
  kJetstreamUrl,
  kJetstreamPrefix,
  kJetstreamConnectTimeoutMs,
  kJetstreamRequestTimeoutMs,
  kJetstreamMaxMessages,
  kJetstreamMaxBytes,
  kJetstreamMaxAgeMs,
  kJetstreamReplicas,
  kZavBindAddr,
  kZavPeerAddr,
  kZavPsk,
  kZavRole,
  kZavPeerPublicKey,
  kZavSecretKey,
  kZavPublicKey,
  kZavReliability,
  kZavHeartbeatIntervalMs,
  kZavSessionTimeoutMs,
  kZavBatchedIo,
  kZavPacketPoolSize,
  kArgCount,
};
static_assert(kArgCount == kZavArgNames.size());

enum class Kind { U16, U64, I64, Str, Bool };

constexpr Kind kKinds[] = {
    Kind::U16, Kind::U64, Kind::Str, Kind::Str, Kind::Str, Kind::U64, Kind::U64, Kind::U64, Kind::U64, Kind::U64,
    Kind::Str, Kind::Str, Kind::U64, Kind::U64, Kind::I64, Kind::I64, Kind::U64, Kind::U64, Kind::Str, Kind::Str,
    Kind::Str, Kind::Str, Kind::Str, Kind::Str, Kind::Str, Kind::Str, Kind::U64, Kind::U64, Kind::Bool, Kind::U64,
};
static_assert(std::size(kKinds) == kArgCount);

// Ranges of the size keywords; the rules of the configuration itself (a
// power of two, non-zero) come after, with their own texts.
struct Range {
  Arg arg;
  uint64_t min;
  uint64_t max;
};
constexpr Range kRanges[] = {
    {kRingBufferCapacity, 0, kMaxRingBufferCapacity},
    {kRedisPipelineSize, 0, kMaxRedisPipelineSize},
    {kRedisPoolSize, 1, kMaxRedisPoolSize},
    {kRedisMaxStreamLen, 1, kMaxRedisStreamLen},
};

[[noreturn]] void value_error(const std::string& message) { throw py::value_error(message); }

void check_range(const Range& r, uint64_t v) {
  if (v >= r.min && v <= r.max) return;
  const char* name = kZavArgNames[r.arg];
  if (r.min == 0) value_error(fmt::format("{} must be at most {} (got {})", name, r.max, v));
  value_error(fmt::format("{} must be between {} and {} (got {})", name, r.min, r.max, v));
}

// The supplied arguments after conversion.
struct Converted {
  std::array<std::optional<uint64_t>, kArgCount> num;
  std::array<std::optional<std::string>, kArgCount> str;
  std::optional<bool> batched_io;
};

Converted convert_all(const ZavArgs& args) {
  Converted c;
  for (size_t i = 0; i < kArgCount; ++i) {
    const py::object& v = args[i];
    if (!v || v.is_none()) continue;
    const char* name = kZavArgNames[i];
    switch (kKinds[i]) {
      case Kind::U16:
        c.num[i] = to_int<uint16_t>(v, name);
        break;
      case Kind::U64:
        c.num[i] = to_u64(v, name);
        break;
      case Kind::I64:
        c.num[i] = static_cast<uint64_t>(to_i64(v, name));
        break;
      case Kind::Str:
        c.str[i] = std::string(to_str(v, name));
        break;
      case Kind::Bool:
        if (!PyBool_Check(v.ptr())) raise_not_instance(v, "bool", name);
        c.batched_io = v.ptr() == Py_True;
        break;
    }
  }
  for (const Range& r : kRanges)
    if (c.num[r.arg]) check_range(r, *c.num[r.arg]);
  return c;
}

// Why a hex key does not decode, naming the position and the length only:
// the text is key material and never appears in a message.
std::string hex_key_problem(std::string_view text) {
  if (text.size() % 2 != 0) return fmt::format("odd number of digits (length {})", text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!digit) return fmt::format("invalid character at position {} (length {})", i, text.size());
  }
  return {};
}

base::Duration millis(uint64_t ms) { return base::Duration::from_millis(ms); }

// "a.b.c.d:port" or "[v6]:port".
base::SocketAddr socket_addr(const std::string& text, const char* name) {
  auto addr = base::SocketAddr::parse(text);
  if (!addr) value_error(fmt::format("Invalid {}: invalid socket address syntax", name));
  return *addr;
}

std::array<uint8_t, 32> key32(const std::string& text, const char* name) {
  std::string problem = hex_key_problem(text);
  if (!problem.empty()) value_error(fmt::format("Invalid {} hex: {}", name, problem));
  if (text.size() != 64) value_error(fmt::format("{} must be exactly 32 bytes", name));
  auto r = base::hex::decode_array<32>(text);
  if (!r) value_error(fmt::format("Invalid {} hex: {}", name, hex_key_problem(text)));
  return *r;
}

bus::ZavAdapterConfig zav_settings(Converted& c) {
  bus::ZavAdapterConfig z;
  z.bind_addr = socket_addr(*c.str[kZavBindAddr], "zav_bind_addr");
  if (!c.str[kZavPeerAddr]) value_error("zav_peer_addr is required");
  z.peer_addr = socket_addr(*c.str[kZavPeerAddr], "zav_peer_addr");
  if (!c.str[kZavPsk]) value_error("zav_psk is required");
  {
    auto psk = key32(*c.str[kZavPsk], "zav_psk");
    z.psk = base::SecretBytes<32>(std::span<const uint8_t, 32>(psk));
    base::secure_zero(psk);
  }
  if (!c.str[kZavRole]) value_error("zav_role is required");
  const std::string& role = *c.str[kZavRole];
  if (role == "initiator") {
    z.role = bus::ZavRole::Initiator;
    if (!c.str[kZavPeerPublicKey]) value_error("zav_peer_public_key is required for initiator");
    z.peer_static_pubkey = key32(*c.str[kZavPeerPublicKey], "zav_peer_public_key");
  } else if (role == "responder") {
    z.role = bus::ZavRole::Responder;
    if (!c.str[kZavSecretKey]) value_error("zav_secret_key is required for responder");
    if (!c.str[kZavPublicKey]) value_error("zav_public_key is required for responder");
    auto secret = key32(*c.str[kZavSecretKey], "zav_secret_key");
    zura::StaticKeypair kp;
    kp.private_key = base::SecretBytes<32>(std::span<const uint8_t, 32>(secret));
    base::secure_zero(secret);
    kp.public_key = key32(*c.str[kZavPublicKey], "zav_public_key");
    z.static_keypair = std::move(kp);
  } else {
    value_error(fmt::format("Invalid zav_role: {}. Use 'initiator' or 'responder'", role));
  }
  if (const auto& rel = c.str[kZavReliability]) {
    if (*rel == "none") {
      z.reliability = bus::ZavReliability::None;
    } else if (*rel == "light") {
      z.reliability = bus::ZavReliability::Light;
    } else if (*rel == "full") {
      z.reliability = bus::ZavReliability::Full;
    } else {
      value_error(fmt::format("Invalid zav_reliability: {}. Use 'none', 'light', or 'full'", *rel));
    }
  }
  if (auto v = c.num[kZavHeartbeatIntervalMs]) z.heartbeat_interval = millis(*v);
  if (auto v = c.num[kZavSessionTimeoutMs]) z.session_timeout = millis(*v);
  if (c.batched_io) z.batched_io = *c.batched_io;
  if (auto v = c.num[kZavPacketPoolSize]) z.packet_pool_size = *v;
  return z;
}

}  // namespace

ZavArgs bind_zav_args(const py::args& args, const py::kwargs& kwargs) {
  ZavArgs out;
  if (args.size() > kArgCount) {
    throw py::type_error(
        fmt::format("Zav() takes at most {} arguments ({} given)", kArgCount, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto [key, value] : kwargs) {
    std::string name = py::cast<std::string>(py::str(key));
    size_t i = 0;
    while (i < kArgCount && name != kZavArgNames[i]) ++i;
    if (i == kArgCount) throw py::type_error(fmt::format("Zav() got an unexpected keyword argument '{}'", name));
    if (i < args.size()) {
      throw py::type_error(fmt::format("argument for Zav() given by name ('{}') and position ({})", name, i + 1));
    }
    out[i] = py::reinterpret_borrow<py::object>(value);
  }
  return out;
}

ZavSetup zav_setup_from_args(const ZavArgs& args) {
  Converted c = convert_all(args);
  bus::EventBusConfigBuilder builder;
  bus::AdapterConfig adapter = bus::NoopAdapterConfig{};
  if (auto v = c.num[kNumShards]) builder.num_shards(static_cast<uint16_t>(*v));
  if (auto v = c.num[kRingBufferCapacity]) builder.ring_buffer_capacity(*v);
  if (const auto& mode = c.str[kBackpressureMode]) {
    if (*mode == "drop_newest") {
      builder.backpressure_mode(bus::BackpressureMode::drop_newest());
    } else if (*mode == "drop_oldest") {
      builder.backpressure_mode(bus::BackpressureMode::drop_oldest());
    } else if (*mode == "fail_producer") {
      builder.backpressure_mode(bus::BackpressureMode::fail_producer());
    } else {
      value_error(fmt::format("Invalid backpressure mode: {}", *mode));
    }
  }
  if (c.str[kRedisUrl]) {
    auto redis = bus::RedisAdapterConfig::from_url(*c.str[kRedisUrl]);
    if (c.str[kRedisPrefix]) redis.prefix = *c.str[kRedisPrefix];
    if (auto v = c.num[kRedisPipelineSize]) redis.pipeline_size = *v;
    if (auto v = c.num[kRedisPoolSize]) redis.pool_size = *v;
    if (auto v = c.num[kRedisConnectTimeoutMs]) redis.connect_timeout = millis(*v);
    if (auto v = c.num[kRedisCommandTimeoutMs]) redis.command_timeout = millis(*v);
    if (auto v = c.num[kRedisMaxStreamLen]) redis.max_stream_len = *v;
    adapter = std::move(redis);
  } else if (c.str[kJetstreamUrl]) {
    throw std::runtime_error("JetStream support is not enabled in this build");
  } else if (c.str[kZavBindAddr]) {
    adapter = zav_settings(c);
  }
  auto config = builder.build();
  if (!config) value_error(config.error().to_string());
  if (config->ring_buffer_capacity > kMaxRingCells / config->num_shards)
    value_error(fmt::format("num_shards * ring_buffer_capacity must be at most {} (got {} * {})", kMaxRingCells,
                            config->num_shards, config->ring_buffer_capacity));
  bus::BusConfig whole{std::move(*config), std::move(adapter)};
  if (auto v = whole.validate(); !v) value_error(v.error().to_string());
  // What the adapter's constructor refuses is a failed bus construction,
  // reported with the adapter error's own text.
  auto built = bus::make_adapter(whole.adapter);
  if (!built) throw std::runtime_error(built.error().to_string());
  return ZavSetup{std::move(whole.bus), std::move(*built)};
}

}  // namespace zav::python
