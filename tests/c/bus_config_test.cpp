// The encrypted UDP part of the bus configuration text, read without
// building a bus (that bus waits for its peer; udp_pair_test.cpp builds one).
#include <gtest/gtest.h>

#include <string>

#include "ffi/bus_config.h"

namespace zav::ffi {
namespace {

const std::string kKey = "\"0202020202020202020202020202020202020202020202020202020202020202\"";
const std::string kBase =
    "\"bind_addr\":\"127.0.0.1:0\",\"peer_addr\":\"127.0.0.1:9\","
    "\"psk\":\"0101010101010101010101010101010101010101010101010101010101010101\"";

std::optional<bus::BusConfig> zav(const std::string& members) {
  return read_bus_config("{\"zav\":{" + kBase + members + "}}");
}

TEST(BusConfigText, EncryptedUdpSettings) {
  struct Case {
    std::string members;
    bool reads;
  };
  const Case cases[] = {
      {",\"peer_public_key\":" + kKey, true},
      {",\"role\":7,\"peer_public_key\":" + kKey, true},
      {",\"role\":7", false},
      {",\"role\":\"Initiator\",\"peer_public_key\":" + kKey, false},
      {",\"role\":\"responder\",\"secret_key\":" + kKey + ",\"public_key\":" + kKey, true},
      {",\"role\":\"responder\",\"secret_key\":" + kKey, false},
      {",\"peer_public_key\":" + kKey + ",\"heartbeat_interval_ms\":0", false},
      {",\"peer_public_key\":" + kKey + ",\"session_timeout_ms\":0", false},
      {",\"peer_public_key\":" + kKey + ",\"reliability\":\"most\"", false},
      {",\"peer_public_key\":" + kKey + ",\"reliability\":3", true},
      {",\"peer_public_key\":\"0202\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zav(c.members).has_value(), c.reads) << c.members;

  EXPECT_FALSE(read_bus_config("{\"zav\":{}}"));
  EXPECT_FALSE(read_bus_config("{\"zav\":5}"));
  EXPECT_FALSE(read_bus_config(
      "{\"zav\":{\"bind_addr\":\"127.0.0.1:0\",\"peer_addr\":\"127.0.0.1:9\","
      "\"psk\":\"01010101010101010101010101010101010101010101010101010101010101\",\"peer_public_key\":" +
      kKey + "}}"));
  EXPECT_FALSE(read_bus_config("{\"zav\":{\"bind_addr\":\"localhost:1\",\"peer_addr\":\"127.0.0.1:9\"}}"));
}

TEST(BusConfigText, TheUdpAdapterWinsAndMillisecondsSaturate) {
  auto c = read_bus_config("{\"redis\":{\"url\":\"redis://127.0.0.1:1\"},\"zav\":{" + kBase +
                           ",\"peer_public_key\":" + kKey +
                           ",\"heartbeat_interval_ms\":18446744073709551615,\"session_timeout_ms\":1500,"
                           "\"batched_io\":true,\"packet_pool_size\":\"x\"}}");
  ASSERT_TRUE(c);
  const auto* z = std::get_if<bus::ZavAdapterConfig>(&c->adapter);
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(z->heartbeat_interval.is_never());
  EXPECT_EQ(z->session_timeout, base::Duration::from_millis(1500));
  EXPECT_TRUE(z->batched_io);
  EXPECT_EQ(z->packet_pool_size, 64u);
  EXPECT_EQ(z->peer_static_pubkey->at(0), 2);
  EXPECT_EQ(z->psk.span()[0], 1);

  auto r = read_bus_config("{\"redis\":{\"url\":\"redis://h:1\",\"prefix\":\"p\",\"pipeline_size\":5,"
                           "\"max_stream_len\":9},\"num_shards\":3,\"backpressure_mode\":{\"Sample\":{\"rate\":7},"
                           "\"sample\":{\"rate\":0}}}");
  ASSERT_TRUE(r);
  const auto* redis = std::get_if<bus::RedisAdapterConfig>(&r->adapter);
  ASSERT_NE(redis, nullptr);
  EXPECT_EQ(redis->prefix, "p");
  EXPECT_EQ(redis->pipeline_size, 5u);
  EXPECT_EQ(redis->max_stream_len, 9u);
  EXPECT_EQ(r->bus.num_shards, 3);
  EXPECT_EQ(r->bus.backpressure_mode, bus::BackpressureMode::sample(7));
  EXPECT_FALSE(read_bus_config("{\"redis\":{\"url\":\"redis://h:1\",\"pipeline_size\":0}}"));
}

}  // namespace
}  // namespace zav::ffi
