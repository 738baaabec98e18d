// One subscriber's delivery: the data packet on the wire, byte for byte;
// the stream's credit; where the packet goes; how each failure reads.

#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "publish_fixture.h"
#include "zura/node/routing.h"
#include "zura/transport/routed_header.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

constexpr uint64_t kHash = 0x1122334455667788ull;
constexpr uint64_t kStream = kHash | 0x0001000000000000ull;

using DeliveryTest = PublishTest;

uint16_t u16_at(std::span<const uint8_t> b, size_t off) { return base::load_le<uint16_t>(b.data() + off); }
uint64_t u64_at(std::span<const uint8_t> b, size_t off) { return base::load_le<uint64_t>(b.data() + off); }

std::vector<base::Bytes> one(base::Bytes b) {
  std::vector<base::Bytes> v;
  v.push_back(std::move(b));
  return v;
}

TEST(PublishCredit, HeaderTagAndLengthPrefixedPayloadsSaturatingAtU32) {
  EXPECT_EQ(publish_credit({}), 84u);
  EXPECT_EQ(publish_credit(one(payload_of(100))), 188u);
  std::vector<base::Bytes> two{payload_of(10), payload_of(0)};
  EXPECT_EQ(publish_credit(two), 84u + 14u + 4u);
}

TEST_F(DeliveryTest, NoPeerEntryIsNoSessionAndReadsWithTheNodeIdInHex) {
  auto r = run(try_deliver_task(node_, 42, kHash, kStream, one(payload_of(8)), Reliability::FireAndForget));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().no_session());

  auto e = run(deliver_task(node_, 42, kHash, kStream, one(payload_of(8)), Reliability::FireAndForget));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "connection error: publish: no session for subscriber 0x2a");
}

TEST_F(DeliveryTest, PacketCarriesSelectorChannelHintStreamSequenceAndOriginHash) {
  auto far = direct_peer(*node_, 7, 0x77, 10);
  std::vector<base::Bytes> payloads{payload_of(5, 0x01), payload_of(3, 0x02)};
  ASSERT_TRUE(run(deliver_task(node_, 7, kHash, kStream, payloads, Reliability::Reliable)));

  auto d = recv(far.socket);
  ASSERT_TRUE(d);
  const auto raw = d->first.span();
  ASSERT_GE(raw.size(), kHeaderSize);
  EXPECT_EQ(raw[3], 0x01);                                   // flags: the selector
  EXPECT_EQ(u16_at(raw, 8), 0u);         // data subprotocol
  EXPECT_EQ(u16_at(raw, 10), 0x7788u);   // low 16 bits of the channel hash
  EXPECT_EQ(u64_at(raw, 32), kStream);
  EXPECT_EQ(u64_at(raw, 40), 0u);        // first granted sequence
  EXPECT_EQ(u64_at(raw, 48), node_->keypair->origin_hash());

  auto parsed = ParsedPacket::parse(d->first, d->second);
  ASSERT_TRUE(parsed);
  auto opened = far.session->open_data_packet(*parsed);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->events.size(), 2u);
  EXPECT_EQ(opened->events[0], payloads[0]);
  EXPECT_EQ(opened->events[1], payloads[1]);

  // The session was used; the stream was opened for publishing.
  auto stream = node_->sessions->peers.get(7)->session->find_stream(kStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_window, 65536u);
  EXPECT_EQ(stream->fairness_weight, 1);
  EXPECT_TRUE(stream->reliable);
  EXPECT_EQ(stream->tx_seq.load(), 1u);

  // The next borrower of a pooled builder sends under no channel hint.
  ASSERT_TRUE(run(node_->send_subprotocol_to_node(7, 0x0A00, payload_of(4))));
  auto next = recv(far.socket);
  ASSERT_TRUE(next);
  EXPECT_EQ(u16_at(next->first.span(), 10), 0u);
}

TEST_F(DeliveryTest, WindowOf64KiBRefusesTheDeliveryThatWouldOverdrawIt) {
  auto far = direct_peer(*node_, 7, 0x77, 10);
  // 8000-byte payloads cost 8088 each: eight fit in 65536, the ninth does not.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(run(deliver_task(node_, 7, kHash, kStream, one(payload_of(8000)), Reliability::FireAndForget)))
        << "delivery " << i;
  }
  auto stream = node_->sessions->peers.get(7)->session->find_stream(kStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_credit_remaining.load(), 65536u - 8 * 8088u);

  auto r = run(deliver_task(node_, 7, kHash, kStream, one(payload_of(8000)), Reliability::FireAndForget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: publish: stream 0x1123334455667788 backpressured");
  EXPECT_EQ(stream->tx_credit_remaining.load(), 65536u - 8 * 8088u);
  EXPECT_EQ(stream->tx_seq.load(), 8u);  // nothing granted, nothing consumed
  (void)far;
}

TEST_F(DeliveryTest, AnExistingStreamKeepsItsSettingsButEachPacketFollowsItsSelector) {
  auto far = direct_peer(*node_, 7, 0x77, 10);
  auto session = node_->sessions->peers.get(7)->session;
  // Opened earlier, unbounded and fire-and-forget.
  (void)session->open_stream_full(kStream, false, 3, 0);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(run(deliver_task(node_, 7, kHash, kStream, one(payload_of(8000)), Reliability::Reliable)));
    auto d = recv(far.socket);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first.span()[3], 0x01);
  }
  auto stream = session->find_stream(kStream);
  EXPECT_FALSE(stream->reliable);
  EXPECT_EQ(stream->fairness_weight, 3);
  EXPECT_EQ(stream->tx_window, 0u);
}

TEST_F(DeliveryTest, ARouteThroughAnotherNodeSendsThereBehindARoutedHeader) {
  auto far = direct_peer(*node_, 7, 0x77, 10);
  auto hop = bind();
  node_->routing->router->routing_table()->add_route_with_metric(7, hop->local_addr(), 2);
  ASSERT_TRUE(run(deliver_task(node_, 7, kHash, kStream, one(payload_of(8)), Reliability::FireAndForget)));

  auto d = recv(hop);
  ASSERT_TRUE(d);
  const auto raw = d->first.span();
  ASSERT_GT(raw.size(), RoutedHeader::kSize + kHeaderSize);
  EXPECT_EQ(u16_at(raw, 0), RoutedHeader::kMagic);
  EXPECT_EQ(u64_at(raw, 10), 7u);  // addressed to the subscriber
  auto inner = d->first.slice(RoutedHeader::kSize);
  auto parsed = ParsedPacket::parse(inner, d->second);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(far.session->open_data_packet(*parsed));

  // A route naming the subscriber's own address changes nothing.
  node_->routing->router->routing_table()->add_route_with_metric(7, far.socket->local_addr(), 1);
  ASSERT_TRUE(run(deliver_task(node_, 7, kHash, kStream, one(payload_of(8)), Reliability::FireAndForget)));
  auto direct = recv(far.socket);
  ASSERT_TRUE(direct);
  EXPECT_EQ(u16_at(direct->first.span(), 0), kMagic);
}

TEST_F(DeliveryTest, FailedSendGivesTheCreditBackAndSpendsTheSequenceNumber) {
  // An IPv6 destination from the node's IPv4 socket cannot be sent to.
  auto unreachable = *base::SocketAddr::parse("[::1]:9");
  (void)link(*node_, 9, unreachable, true, 0x99, 20);
  auto r = run(deliver_task(node_, 9, kHash, kStream, one(payload_of(100)), Reliability::FireAndForget));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("connection error: publish send failed: ")) << r.error().to_string();

  auto stream = node_->sessions->peers.get(9)->session->find_stream(kStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_credit_remaining.load(), 65536u);
  EXPECT_EQ(stream->tx_seq.load(), 1u);
}

// The receiver refuses a packet whose payload is over the limit, so what
// does not fit one is refused before credit or a number is taken.
TEST_F(DeliveryTest, PayloadsThatDoNotFitOnePacketAreRefusedBeforeAnyCredit) {
  auto far = direct_peer(*node_, 7, 0x77, 10);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::string error;  // empty: sent
  };
  const std::vector<Case> cases = {
      {"one byte over", {8105}, "event of 8105 bytes exceeds the 8104-byte packet limit"},
      {"far over", {65000}, "event of 65000 bytes exceeds the 8104-byte packet limit"},
      {"each fits, together too much", {5000, 5000},
       "2 events of 10008 framed bytes exceed the 8108-byte packet payload limit"},
      {"exactly one packet", {8104}, ""},
  };
  uint64_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Bytes> payloads;
    for (size_t n : c.sizes) payloads.push_back(payload_of(n));
    auto tried = run(try_deliver_task(node_, 7, kHash, kStream, payloads, Reliability::Reliable));
    auto r = run(deliver_task(node_, 7, kHash, kStream, payloads, Reliability::FireAndForget));
    if (c.error.empty()) {
      EXPECT_TRUE(tried && r);
      sent += 2;
      continue;
    }
    ASSERT_FALSE(tried);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "serialization error: " + c.error);
    EXPECT_EQ(std::get<bus::AdapterError>(tried.error().cause).to_string(), "serialization error: " + c.error);
  }
  auto stream = node_->sessions->peers.get(7)->session->find_stream(kStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_seq.load(), sent);
  EXPECT_EQ(stream->tx_credit_remaining.load(), 65536u - sent * (8104u + 88u));
  (void)far;
}

}  // namespace
}  // namespace zav::zura::testing
