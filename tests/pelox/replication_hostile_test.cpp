// Hostile 0x0E00 frames reaching a leading replication runtime through the
// node's real inbound path, from a peer the test holds: frames for a log
// nobody serves or that do not decode are dropped and counted by the
// router; frames from a node outside the pinned set, and answers to
// requests never sent, change nothing and get no reply; the runtime then
// answers a proper request with the records it holds.
#include <gtest/gtest.h>

#include <set>

#include "base/byte_io.h"
#include "pelox/manager.h"
#include "pelox/replication_router.h"
#include "pelox_test_util.h"
#include "zura/node/extension_slots.h"
#include "zura/node/inbound_fixture.h"
#include "zura/node/replication_dispatch.h"

namespace zav::pelox {
namespace {

using zura::replication::ChannelId;
namespace repl = zura::replication;

class ReplicationHostileFrames : public zura::testing::InboundTest {
 protected:
  static constexpr uint64_t kStrangerId = 0x0077'0000'0000'0042;
  static constexpr uint64_t kStrangerSession = 0x5E55'0000'0000'0077;

  void SetUp() override {
    InboundTest::SetUp();
    stranger_socket = socket_on(base::SocketAddr::loopback_v4(0));
    install_peer(kStrangerId, stranger_socket->local_addr(), kStrangerSession, 1);
    stranger = zura::ZavSession::create(zura::testing::session_keys(true, kStrangerSession, 1),
                                        node->socket->local_addr(), 4, false);
    pelox = Pelox::create();
    pelox->enable_replication(node);
    PeloxFileConfig fc = testing::memory();
    ReplicationConfig rc;
    rc.heartbeat_ms = 100;
    rc.placement = PlacementStrategy::pinned_to({node->node_id, kPeerId});
    fc.replication = rc;
    auto f = run(pelox->open_file(testing::channel("orders"), fc));
    ASSERT_TRUE(f);
    file = *f;
    router = std::dynamic_pointer_cast<PeloxReplicationRouter>(node->slots->replication_router.get());
    ASSERT_TRUE(router);
  }
  void TearDown() override {
    file.reset();
    pelox.reset();
  }

  // One 0x0E00 packet sealed by `from` (the held peer or the stranger).
  void send_as(const std::shared_ptr<zura::ZavSession>& from, std::vector<base::Bytes> events) {
    auto b = zura::ThreadLocalPool::get(from->builder_pool());
    const base::SocketAddr addr = from == stranger ? stranger_socket->local_addr() : peer_addr;
    feed(b.build_subprotocol(repl::kSubprotocol, ++seq_, events, 0, repl::kSubprotocol), addr);
  }

  static base::Bytes request(const ChannelId& id, uint64_t request_id) {
    return base::Bytes(repl::encode(repl::SyncRequest{id, 0, 262144, request_id, 0}));
  }

  // The replication messages that reach the held peer until a response to
  // `request_id` comes (or the bound passes), heartbeats left out.
  std::vector<std::vector<uint8_t>> answers_until(uint64_t request_id) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 200; ++i) {
      auto got = receive(peer_socket, base::Duration::from_millis(3000));
      if (!got) break;
      auto opened = open_at_peer(got->first);
      if (!opened || opened->header.subprotocol_id != repl::kSubprotocol) continue;
      bool done = false;
      for (const auto& e : opened->events) {
        const auto b = e.span();
        if (b.size() < 3 || b[2] == repl::kTypeHeartbeat) continue;
        out.emplace_back(b.begin(), b.end());
        if (b[2] == repl::kTypeSyncResponse && b.size() >= 59 && base::load_le<uint64_t>(b.data() + 51) == request_id) {
          done = true;
        }
      }
      if (done) break;
    }
    return out;
  }

  std::shared_ptr<zura::ZavSocket> stranger_socket;
  std::shared_ptr<zura::ZavSession> stranger;
  std::shared_ptr<Pelox> pelox;
  std::optional<PeloxFile> file;
  std::shared_ptr<PeloxReplicationRouter> router;
  uint64_t seq_ = 0;
};

TEST_F(ReplicationHostileFrames, AreDroppedAndTheRuntimeKeepsServing) {
  const auto name = testing::channel("orders");
  // Alone among its peers (the held peer says nothing), the node elects
  // itself.
  ASSERT_TRUE(zura::testing::eventually([&] { return pelox->replication_role(name) == uint8_t{0}; },
                                        std::chrono::seconds(20)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(file->append(testing::bytes_of("record-" + std::to_string(i))));
  const ChannelId ours = ChannelId::from_name("orders");
  const ChannelId other = ChannelId::from_name("not-orders");

  // Reach the router and are counted there: a log nobody serves, a nack
  // reason outside 1..4, a nack detail that is not UTF-8.
  const uint64_t dropped_before = router->dropped();
  repl::SyncNack nack{"", ours, 0, 0, 5, 1};
  auto bad_reason = repl::encode(nack);
  bad_reason[43] = 9;
  nack.detail = "ok";
  auto bad_utf8 = repl::encode(nack);
  bad_utf8[62] = 0xC3;
  bad_utf8[63] = 0x28;
  send_as(peer, {request(other, 1), base::Bytes::copy_from(bad_reason), base::Bytes::copy_from(bad_utf8)});
  EXPECT_EQ(router->dropped(), dropped_before + 3);

  // Cut short: the node's own checks drop them before any router sees them.
  auto req = repl::encode(repl::SyncRequest{ours, 0, 262144, 2, 0});
  auto resp = repl::encode(repl::SyncResponse{{{0, base::Bytes::copy_from(std::string_view("abc"))}}, ours, 0, 0, 3});
  auto beat = repl::encode(repl::ReplicationHeartbeat{ours, 1'000'000, 0, 0});
  send_as(peer, {base::Bytes(std::vector<uint8_t>(req.begin(), req.begin() + 54)),
                 base::Bytes(std::vector<uint8_t>(resp.begin(), resp.end() - 1)),
                 base::Bytes(std::vector<uint8_t>(beat.begin(), beat.begin() + 51)),
                 base::Bytes(std::vector<uint8_t>(req.begin(), req.begin() + 2))});
  EXPECT_EQ(router->dropped(), dropped_before + 3);

  // Decoded and routed, then dropped by the runtime: a stranger's request
  // and its claim to lead with a longer log (heeded, it would make this
  // node step down); the held peer's response and nack to requests this
  // node never sent.
  send_as(stranger, {request(ours, 4), base::Bytes::copy_from(beat)});
  send_as(peer, {base::Bytes::copy_from(resp), base::Bytes(repl::encode(nack))});
  EXPECT_EQ(pelox->replication_role(name), uint8_t{0});
  EXPECT_EQ(file->next_seq(), 3u);

  // Still serving: a proper request gets the three records, and nothing
  // else was answered before it.
  send_as(peer, {request(ours, 0xFEED)});
  const auto got = answers_until(0xFEED);
  ASSERT_EQ(got.size(), 1u) << "a hostile frame was answered";
  auto decoded = repl::SyncResponse::from_bytes(got[0]);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->events.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->events[i].seq, i);
    EXPECT_EQ(decoded->events[i].payload.as_string_view(), "record-" + std::to_string(i));
  }
  // The node talks to the stranger (announcements), but never on 0x0E00.
  for (int i = 0; i < 50; ++i) {
    auto d = receive(stranger_socket, base::Duration::from_millis(200));
    if (!d) break;
    auto parsed = zura::ParsedPacket::parse(d->first, node->socket->local_addr());
    ASSERT_TRUE(!parsed || parsed->header.subprotocol_id != repl::kSubprotocol) << "the stranger was answered";
  }
}

}  // namespace
}  // namespace zav::pelox
