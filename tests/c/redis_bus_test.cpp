// The bus exports over a private redis-server on a Unix socket: what another
// Redis client sees, polls with cursors, filters and shards, exact caller
// buffers, and a shutdown racing a flush the server cannot answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

using zav::testing::RedisOptions;

class RedisBusTest : public zav::testing::RedisServerTest {
 protected:
  RedisOptions options() const override { return {.password = "", .unix_socket = true, .durable = false}; }

  ZavBus* open(const std::string& extra = "") {
    std::string cfg = "{\"num_shards\":2,\"redis\":{\"url\":\"unix://" + redis().unix_socket().string() + "\"}" +
                      extra + "}";
    ZavBus* b = zav_init(cfg.c_str());
    EXPECT_NE(b, nullptr) << cfg;
    return b;
  }

  // zav_poll into a buffer of exactly `capacity` bytes.
  static std::pair<int32_t, std::string> poll(ZavBus* b, const std::string& request, size_t capacity) {
    char* buf = static_cast<char*>(std::malloc(capacity));
    std::memset(buf, 'Z', capacity);
    int32_t rc = zav_poll(b, request.empty() ? nullptr : request.c_str(), buf, capacity);
    std::string text = rc >= 0 || buf[0] == '{' ? std::string(buf) : std::string();
    std::free(buf);
    return {rc, text};
  }
};

TEST_F(RedisBusTest, IngestPollAndWhatRedisHolds) {
  ZavBus* b = open();
  ASSERT_NE(b, nullptr);
  ZavIngestResult placed{};
  ASSERT_EQ(zav_ingest(b, R"({"b":1, "a":"x"})", 16), 0);
  ASSERT_EQ(zav_ingest_raw_ex(b, R"({"b":2, "a":"y"})", 16, &placed), 0);
  ASSERT_EQ(zav_ingest_raw(b, "not json", 8), 0);
  ASSERT_EQ(zav_flush(b), 0);

  std::string all = redis().cli("XRANGE", "zav:shard:0", "-", "+") + "\n" +
                    redis().cli("XRANGE", "zav:shard:1", "-", "+");
  EXPECT_NE(all.find(R"("r":{"a":"x","b":1})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("r":{"b":2, "a":"y"})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("b":"bm90IGpzb24=")"), std::string::npos) << all;

  auto [n, text] = poll(b, R"({"limit":10})", 4096);
  ASSERT_GT(n, 0) << text;
  EXPECT_EQ(static_cast<size_t>(n), text.size());
  EXPECT_NE(text.find(R"({"a":"x","b":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"b":2, "a":"y"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("not json")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("has_more":false,"count":3,"parse_errors":1})"), std::string::npos) << text;

  auto filtered = poll(b, R"({"filter":{"$eq":{"path":"a","value":"y"}}})", 4096);
  EXPECT_NE(filtered.second.find(R"("count":1,)"), std::string::npos) << filtered.second;
  EXPECT_NE(filtered.second.find(R"({"b":2, "a":"y"})"), std::string::npos) << filtered.second;
  auto one_shard = poll(b, "{\"shards\":[" + std::to_string(placed.shard_id) + "]}", 4096);
  EXPECT_NE(one_shard.second.find(R"({"b":2, "a":"y"})"), std::string::npos) << one_shard.second;

  ZavPollResult r{};
  ASSERT_EQ(zav_poll_ex(b, 2, nullptr, &r), 0);
  EXPECT_EQ(r.count, 2u);
  ASSERT_NE(r.next_id, nullptr);
  EXPECT_EQ(r.has_more, 1);
  std::string cursor = r.next_id;
  zav_free_poll_result(&r);
  EXPECT_EQ(r.events, nullptr);
  ASSERT_EQ(zav_poll_ex(b, 10, cursor.c_str(), &r), 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.has_more, 0);
  zav_free_poll_result(&r);
  zav_free_poll_result(&r);
  EXPECT_EQ(zav_shutdown(b), 0);
}

TEST_F(RedisBusTest, AnAnswerNeedsRoomForItsNul) {
  ZavBus* b = open();
  ASSERT_NE(b, nullptr);
  const std::string big = "{\"pad\":\"" + std::string(300, 'p') + "\"}";
  ASSERT_EQ(zav_ingest(b, big.c_str(), big.size()), 0);
  ASSERT_EQ(zav_flush(b), 0);
  auto full = poll(b, "", 4096);
  ASSERT_GT(full.first, 256);
  const size_t len = static_cast<size_t>(full.first);

  EXPECT_EQ(poll(b, "", 255).first, -7);
  EXPECT_EQ(poll(b, "", len + 1), full);
  for (size_t capacity : {size_t{256}, len}) {
    auto [rc, text] = poll(b, "", capacity);
    EXPECT_EQ(rc, -7);
    EXPECT_EQ(text,
              "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":1,\"has_more\":true,"
              "\"next_id\":null,\"parse_errors\":0}");
  }
  // The events of a refused poll come back from the same cursor.
  EXPECT_EQ(poll(b, "", len + 1), full);
  EXPECT_EQ(zav_shutdown(b), 0);
}

TEST_F(RedisBusTest, ShutdownGivesUpOnAFlushTheServerCannotAnswer) {
  ZavBus* b = open();
  ASSERT_NE(b, nullptr);
  redis().pause();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(zav_ingest_raw(b, "{\"k\":1}", 7), 0);
  auto flushed = std::async(std::launch::async, [b] { return zav_flush(b); });
  // The flush must be inside the handle before the shutdown starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(zav_shutdown(b), -99);
  EXPECT_EQ(zav_num_shards(b), 0);
  EXPECT_EQ(zav_ingest_raw(b, "x", 1), -8);
  redis().resume();
  (void)flushed.get();
  EXPECT_EQ(zav_shutdown(b), 0);
  EXPECT_EQ(zav_shutdown(b), 0);
}

}  // namespace
}  // namespace zav::ffi
