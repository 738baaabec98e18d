#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_io.h"
#include "send_fixture.h"
#include "zura/node/replication_dispatch.h"

namespace zav::zura {
namespace {

using namespace replication;
using testing::SendTest;

ChannelId channel_of(uint8_t fill) {
  ChannelId id;
  id.bytes.fill(fill);
  return id;
}

// The 35-byte head every message starts with.
std::vector<uint8_t> head(uint8_t type, uint8_t fill) {
  std::vector<uint8_t> h = {0x00, 0x0E, type};
  h.insert(h.end(), 32, fill);
  return h;
}

void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

TEST(ReplicationEncoding, FixedSizeMessagesAreByteExact) {
  SyncRequest req{channel_of(7), 0x0102030405060708, 262144, 0xA1A2A3A4A5A6A7A8, 2};
  auto want_req = head(0x20, 7);
  put64(want_req, 0x0102030405060708);
  put32(want_req, 262144);
  put64(want_req, 0xA1A2A3A4A5A6A7A8);
  want_req.push_back(2);
  EXPECT_EQ(want_req.size(), 56u);
  EXPECT_EQ(encode(req), want_req);

  ReplicationHeartbeat hb{channel_of(9), 77, 1, 1'700'000'000'123};
  auto want_hb = head(0x22, 9);
  put64(want_hb, 77);
  want_hb.push_back(1);
  put64(want_hb, 1'700'000'000'123);
  EXPECT_EQ(want_hb.size(), 52u);
  EXPECT_EQ(encode(hb), want_hb);
}

TEST(ReplicationEncoding, SyncResponsesCarryTheirEventsInOrder) {
  SyncResponse empty{{}, channel_of(1), 5, 3, 99};
  auto want_empty = head(0x21, 1);
  put64(want_empty, 5);
  put64(want_empty, 3);
  put64(want_empty, 99);
  put32(want_empty, 0);
  EXPECT_EQ(want_empty.size(), 63u);
  EXPECT_EQ(encode(empty), want_empty);

  SyncResponse two{{SyncEvent{10, base::Bytes(std::vector<uint8_t>(10, 0xEE))}, SyncEvent{11, base::Bytes()}},
                   channel_of(1), 10, 1, 4};
  auto want = head(0x21, 1);
  put64(want, 10);
  put64(want, 1);
  put64(want, 4);
  put32(want, 2);
  put64(want, 10);
  put32(want, 10);
  want.insert(want.end(), 10, 0xEE);
  put64(want, 11);
  put32(want, 0);
  EXPECT_EQ(want.size(), 97u);
  EXPECT_EQ(encode(two), want);
}

TEST(ReplicationEncoding, NackDetailIsCutAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string detail;
    size_t sent;
  };
  std::string euros;
  for (int i = 0; i < 23334; ++i) euros += "\xE2\x82\xAC";  // 70002 bytes of three-byte characters
  const std::vector<Case> cases = {
      {"short text whole", "range gone", 10},
      {"long ascii at the limit", std::string(70000, 'a'), 65535},
      {"three-byte characters end on the limit", euros, 65535},
      {"limit inside a character cuts before it", "a" + euros, 65533},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNack nack{c.detail, channel_of(3), 12, 2, 8, 2};
    auto out = encode(nack);
    ASSERT_EQ(out.size(), 62 + c.sent);
    auto want = head(0x23, 3);
    put64(want, 12);
    want.push_back(2);
    put64(want, 2);
    put64(want, 8);
    want.push_back(static_cast<uint8_t>(c.sent));
    want.push_back(static_cast<uint8_t>(c.sent >> 8));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 62), want);
    EXPECT_EQ(std::string(out.begin() + 62, out.end()), c.detail.substr(0, c.sent));
  }
}

rt::Task<bus::AdapterResult> heartbeat_to(std::shared_ptr<ZuraNode> n, uint64_t target) {
  co_return co_await n->send_heartbeat(target, ReplicationHeartbeat{channel_of(1), 1, 0, 2});
}
rt::Task<bus::AdapterResult> nack_to(std::shared_ptr<ZuraNode> n, uint64_t target, SyncNack m) {
  co_return co_await n->send_sync_nack(target, std::move(m));
}
rt::Task<bus::AdapterResult> request_to(std::shared_ptr<ZuraNode> n, uint64_t target, SyncRequest m) {
  co_return co_await n->send_sync_request(target, std::move(m));
}

TEST_F(SendTest, ReplicationMessagesGoAsOneFrameOnTheReplicationStream) {
  auto node = build();
  ASSERT_TRUE(node);
  auto r = run(heartbeat_to(node, 42));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: replication: peer 0x2a unknown");

  auto far = direct_peer(*node, 0xB0B, 0x5E55, 0x10);
  SyncRequest req{channel_of(4), 1, 2, 3, 0};
  SyncNack nack{"no", channel_of(4), 1, 0, 3, 1};
  ASSERT_TRUE(run(request_to(node, far.node_id, req)));
  ASSERT_TRUE(run(nack_to(node, far.node_id, nack)));
  uint64_t seq = 0;
  for (const auto& want : {encode(req), encode(nack)}) {
    auto p = recv_opened(far);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.subprotocol_id, 0x0E00);
    EXPECT_EQ(p->header.stream_id, 0x0E00u);
    EXPECT_EQ(p->header.sequence, seq++);
    ASSERT_EQ(p->events.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(p->events[0].span().begin(), p->events[0].span().end()), want);
  }
}

}  // namespace
}  // namespace zav::zura
