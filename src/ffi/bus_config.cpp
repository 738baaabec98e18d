#include "ffi/bus_config.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/secure.h"
#include "base/socket_addr.h"

namespace zav::ffi {
namespace {

namespace json = base::json;

const json::Value* member(const json::Value& obj, std::string_view key) { return obj.find(key); }

// A non-negative integer; anything else reads as absent.
std::optional<uint64_t> lenient_u64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* u = v->as_u64()) return *u;
  return std::nullopt;
}

const std::string* lenient_string(const json::Value* v) { return v == nullptr ? nullptr : v->as_string(); }

// The largest millisecond count means "never"; Duration saturates from there.
base::Duration millis(uint64_t ms) {
  return ms == std::numeric_limits<uint64_t>::max() ? base::Duration::never() : base::Duration::from_millis(ms);
}

std::optional<bus::BackpressureMode> backpressure(const json::Value& v) {
  if (const auto* s = v.as_string()) {
    if (*s == "drop_newest" || *s == "DropNewest") return bus::BackpressureMode::drop_newest();
    if (*s == "drop_oldest" || *s == "DropOldest") return bus::BackpressureMode::drop_oldest();
    if (*s == "fail_producer" || *s == "FailProducer") return bus::BackpressureMode::fail_producer();
    return std::nullopt;
  }
  if (v.as_object() == nullptr) return std::nullopt;
  const json::Value* sample = member(v, "Sample");
  if (sample == nullptr) sample = member(v, "sample");
  if (sample == nullptr || sample->as_object() == nullptr) return std::nullopt;
  auto rate = lenient_u64(member(*sample, "rate"));
  if (!rate || *rate == 0 || *rate > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return bus::BackpressureMode::sample(static_cast<uint32_t>(*rate));
}

std::optional<base::SocketAddr> address(const json::Value& obj, std::string_view key) {
  const auto* s = lenient_string(member(obj, key));
  if (s == nullptr) return std::nullopt;
  return base::SocketAddr::parse(*s);
}

// 64 hexadecimal digits; the decoded copy lives only in the result.
std::optional<base::SecretBytes<32>> key32(const json::Value& obj, std::string_view key) {
  const auto* s = lenient_string(member(obj, key));
  if (s == nullptr) return std::nullopt;
  auto r = base::hex::decode_array<32>(*s);
  if (!r) return std::nullopt;
  base::SecretBytes<32> out{std::span<const uint8_t, 32>(*r)};
  base::secure_zero(*r);
  return out;
}

std::optional<bus::ZavAdapterConfig> zav_settings(const json::Value& z) {
  const auto* obj = z.as_object();
  if (obj == nullptr || obj->empty()) return std::nullopt;
  bus::ZavAdapterConfig c;
  auto bind = address(z, "bind_addr");
  auto peer = address(z, "peer_addr");
  auto psk = key32(z, "psk");
  if (!bind || !peer || !psk) return std::nullopt;
  c.bind_addr = *bind;
  c.peer_addr = *peer;
  c.psk = std::move(*psk);
  const auto* role = lenient_string(member(z, "role"));
  if (role == nullptr || *role == "initiator") {
    c.role = bus::ZavRole::Initiator;
    auto peer_key = key32(z, "peer_public_key");
    if (!peer_key) return std::nullopt;
    std::array<uint8_t, 32> pk{};
    std::copy(peer_key->span().begin(), peer_key->span().end(), pk.begin());
    c.peer_static_pubkey = pk;
  } else if (*role == "responder") {
    c.role = bus::ZavRole::Responder;
    auto secret = key32(z, "secret_key");
    auto pub = key32(z, "public_key");
    if (!secret || !pub) return std::nullopt;
    zura::StaticKeypair kp;
    kp.private_key = std::move(*secret);
    std::copy(pub->span().begin(), pub->span().end(), kp.public_key.begin());
    c.static_keypair = std::move(kp);
  } else {
    return std::nullopt;
  }
  if (const auto* rel = lenient_string(member(z, "reliability"))) {
    if (*rel == "none") {
      c.reliability = bus::ZavReliability::None;
    } else if (*rel == "light") {
      c.reliability = bus::ZavReliability::Light;
    } else if (*rel == "full") {
      c.reliability = bus::ZavReliability::Full;
    } else {
      return std::nullopt;
    }
  }
  if (auto v = lenient_u64(member(z, "packet_pool_size"))) c.packet_pool_size = *v;
  if (auto v = lenient_u64(member(z, "heartbeat_interval_ms"))) {
    if (*v == 0) return std::nullopt;
    c.heartbeat_interval = millis(*v);
  }
  if (auto v = lenient_u64(member(z, "session_timeout_ms"))) {
    if (*v == 0) return std::nullopt;
    c.session_timeout = millis(*v);
  }
  if (const auto* b = member(z, "batched_io"); b != nullptr && b->as_bool() != nullptr) c.batched_io = *b->as_bool();
  return c;
}

// Wipes the key strings of the parsed document before it is released.
void wipe_secrets(json::Value& doc) {
  auto* z = doc.as_object() ? doc.as_object()->find("zav") : nullptr;
  if (z == nullptr || z->as_object() == nullptr) return;
  for (std::string_view k : {"psk", "secret_key"}) {
    if (auto* v = z->as_object()->find(k); v != nullptr && v->as_string() != nullptr) {
      auto* s = v->as_string();
      base::secure_zero(std::span(reinterpret_cast<uint8_t*>(s->data()), s->size()));
    }
  }
}

std::optional<bus::BusConfig> read_from(const json::Value& doc) {
  bus::EventBusConfigBuilder builder;
  bus::AdapterConfig adapter = bus::NoopAdapterConfig{};
  if (doc.as_object() != nullptr) {
    if (auto n = lenient_u64(member(doc, "num_shards"))) {
      if (*n > 65535) return std::nullopt;
      builder.num_shards(static_cast<uint16_t>(*n));
    }
    if (auto n = lenient_u64(member(doc, "ring_buffer_capacity"))) builder.ring_buffer_capacity(*n);
    if (const auto* m = member(doc, "backpressure_mode")) {
      auto mode = backpressure(*m);
      if (!mode) return std::nullopt;
      builder.backpressure_mode(*mode);
    }
    if (const auto* r = member(doc, "redis"); r != nullptr && r->as_object() != nullptr) {
      if (const auto* url = lenient_string(member(*r, "url"))) {
        auto redis = bus::RedisAdapterConfig::from_url(*url);
        if (const auto* p = lenient_string(member(*r, "prefix"))) redis = std::move(redis).with_prefix(*p);
        if (auto v = lenient_u64(member(*r, "max_stream_len"))) redis.max_stream_len = *v;
        if (auto v = lenient_u64(member(*r, "pipeline_size"))) redis.pipeline_size = *v;
        adapter = std::move(redis);
      }
    }
    if (const auto* z = member(doc, "zav")) {
      auto zav = zav_settings(*z);
      if (!zav) return std::nullopt;
      adapter = std::move(*zav);
    }
  }
  auto config = builder.build();
  if (!config) return std::nullopt;
  bus::BusConfig whole{std::move(*config), std::move(adapter)};
  if (!whole.validate()) return std::nullopt;
  return whole;
}

}  // namespace

std::optional<bus::BusConfig> read_bus_config(std::string_view text) {
  if (text.empty()) return read_from(json::Value());
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto out = read_from(*doc);
  wipe_secrets(*doc);
  return out;
}

}  // namespace zav::ffi
