// Building a bus from a configuration that names its backend, as the fronts do.
#include <gtest/gtest.h>

#include <functional>

#include "bus/backends/adapter_factory.h"
#include "../bus_test_util.h"

namespace zav::bus {
namespace {

using namespace testing;
using base::Duration;

BusConfig with(AdapterConfig a, uint16_t shards = 2) { return BusConfig{small_config(shards), std::move(a)}; }

RedisAdapterConfig redis_at(std::string url, std::function<void(RedisAdapterConfig&)> change = {}) {
  auto r = RedisAdapterConfig::from_url(std::move(url));
  if (change) change(r);
  return r;
}

TEST(AdapterFactory, ConstructionFailures) {
  auto rt = small_runtime();
  // The bus's settings are checked after the adapter exists but before
  // init: an unreachable server is never contacted.
  BusConfig c = with(RedisAdapterConfig::from_url("redis://127.0.0.1:1"));
  c.bus.num_shards = 0;
  auto r = run(rt, create_bus(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: invalid configuration: num_shards must be > 0");

  // The adapter's own construction error passes through unchanged.
  r = run(rt, create_bus(with(RedisAdapterConfig::from_url("http://example"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: Redis URL did not parse");

  // The backend's settings are checked after the bus's, as a nested record.
  r = run(rt, create_bus(with(redis_at("redis://127.0.0.1:1", [](auto& x) { x.pipeline_size = 0; }))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "fatal error: invalid configuration: redis adapter: invalid configuration: redis pipeline_size must be > 0");

  // A single-peer adapter without a usable bind address fails to initialise.
  ZavAdapterConfig z;
  z.bind_addr = base::SocketAddr::v4({192, 0, 2, 1}, 9000);  // not this host's
  z.peer_static_pubkey = std::array<uint8_t, 32>{};
  r = run(rt, create_bus(with(z)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: socket creation failed: Cannot assign requested address");

  auto noop = run(rt, create_bus(with(NoopAdapterConfig{}, 3)));
  ASSERT_TRUE(noop) << noop.error().to_string();
  EXPECT_EQ((*noop)->adapter()->name(), "noop");
  EXPECT_EQ((*noop)->num_shards(), 3);
  EXPECT_TRUE(run(rt, (*noop)->shutdown_via_ref()));
}

TEST(AdapterFactory, BackendSettingsAreCheckedAsANestedRecord) {
  struct Row {
    const char* name;
    RedisAdapterConfig redis;
    const char* detail;  // empty: valid
  };
  const Row rows[] = {
      {"empty url", redis_at(""), "redis adapter: invalid configuration: redis url must be non-empty"},
      {"pipeline 0", redis_at("redis://h", [](auto& r) { r.pipeline_size = 0; }),
       "redis adapter: invalid configuration: redis pipeline_size must be > 0"},
      {"connect 0", redis_at("redis://h", [](auto& r) { r.connect_timeout = Duration::zero(); }),
       "redis adapter: invalid configuration: redis connect_timeout must be > 0"},
      {"command 0", redis_at("redis://h", [](auto& r) { r.command_timeout = Duration::zero(); }),
       "redis adapter: invalid configuration: redis command_timeout must be > 0"},
      {"unchecked fields",
       redis_at("redis://h",
                [](auto& r) {
                  r.pool_size = 0;
                  r.max_stream_len = 0;
                }),
       ""},
  };
  for (const auto& row : rows) {
    BusConfig c{EventBusConfig{}, row.redis};
    auto v = c.validate();
    if (std::string(row.detail).empty()) {
      EXPECT_TRUE(v) << row.name << ": " << v.error().to_string();
    } else {
      ASSERT_FALSE(v) << row.name;
      EXPECT_EQ(v.error().to_string(), "invalid configuration: " + std::string(row.detail)) << row.name;
    }
  }
  // The bus's own rules come first.
  BusConfig both{EventBusConfig{}, redis_at("")};
  both.bus.num_shards = 0;
  EXPECT_EQ(both.validate().error().detail, "num_shards must be > 0");
}

TEST(AdapterFactory, RedisConfigFromUrlAndPrefix) {
  auto c = RedisAdapterConfig::from_url("redis://h:1/2");
  EXPECT_EQ(c.prefix, "zav");
  EXPECT_EQ(c.pipeline_size, 1000u);
  EXPECT_EQ(c.connect_timeout, Duration::from_secs(5));
  EXPECT_EQ(c.command_timeout, Duration::from_secs(1));
  EXPECT_FALSE(c.pool_size);
  EXPECT_FALSE(c.max_stream_len);
  auto p = RedisAdapterConfig(c).with_prefix("other");
  EXPECT_EQ(p.prefix, "other");
  EXPECT_EQ(p.url, c.url);
  EXPECT_EQ(p.command_timeout, c.command_timeout);
}

}  // namespace
}  // namespace zav::bus
