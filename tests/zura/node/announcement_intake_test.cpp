// Capability announcements from peers: the acceptance checks, the seen
// set, the route learned from a relayed copy, the forwarding horizon and
// the heat-tag filter.
#include <gtest/gtest.h>

#include "inbound_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/node/announcement_intake.h"
#include "zura/node/announcements.h"
#include "zura/node/routing.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

rt::Task<void> intake_task(std::shared_ptr<DispatchCtx> ctx, uint64_t sender, std::vector<base::Bytes> events) {
  handle_capability_announcement(*ctx, sender, events);
  co_return;
}

class AnnouncementIntakeTest : public InboundTest {
 protected:
  static constexpr uint64_t kOtherId = 0x0000'0000'00C0'FFEE;

  void SetUp() override {
    InboundTest::SetUp();
    other_socket = socket_on(base::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(other_socket);
    install_peer(kOtherId, other_socket->local_addr(), kSessionId + 1, 1);
    other = ZavSession::create(session_keys(true, kSessionId + 1, 1), node->socket->local_addr(), 4, false);
  }

  static CapabilityAnnouncement announcement(const EntityKeypair& k, uint8_t hop, uint64_t version = 1) {
    CapabilityAnnouncement a;
    a.node_id = k.entity_id().node_id();
    a.entity_id = k.entity_id();
    a.version = version;
    a.timestamp_ns = base::wall_now_ns();
    a.ttl_secs = 60;
    a.capabilities = CapabilitySet{}.add_tag("gpu");
    EXPECT_TRUE(a.sign(k));
    a.hop_count = hop;
    return a;
  }

  void run(uint64_t sender, std::vector<std::vector<uint8_t>> events) {
    std::vector<base::Bytes> bytes;
    for (auto& e : events) bytes.emplace_back(std::move(e));
    zav::testing::run_within(rt_, kBound, intake_task(ctx, sender, std::move(bytes)));
  }

  bool seen(const CapabilityAnnouncement& a, bool direct) const {
    return node->announcements->seen_announcements->contains(SeenAnnouncementKey{a.node_id, a.version, direct});
  }
  size_t seen_count() const { return node->announcements->seen_announcements->size(); }

  // The hop count of the next announcement `s` receives, if any.
  std::optional<uint8_t> forwarded_hop(const std::shared_ptr<ZavSocket>& s, const std::shared_ptr<ZavSession>& at,
                                       base::Duration d = base::Duration::from_millis(1500)) {
    auto got = receive(s, d);
    if (!got) return std::nullopt;
    auto parsed = ParsedPacket::parse(got->first, node->socket->local_addr());
    if (!parsed) return std::nullopt;
    auto opened = at->open_data_packet(*parsed);
    if (!opened || opened->header.subprotocol_id != kCapabilityAnnouncementSubprotocol ||
        opened->events.size() != 1)
      return std::nullopt;
    const auto& e = opened->events[0];
    auto a = CapabilityAnnouncement::from_json(
        std::string_view(reinterpret_cast<const char*>(e.data()), e.size()));
    if (!a || a->verify() != AnnouncementVerification::Valid) return std::nullopt;
    return a->hop_count;
  }

  RoutingTable& table() { return *node->routing->router->routing_table(); }

  EntityKeypair origin = EntityKeypair::generate();
  std::shared_ptr<ZavSocket> other_socket;
  std::shared_ptr<ZavSession> other;
};

TEST_F(AnnouncementIntakeTest, RefusedAnnouncementsAreNotRecorded) {
  auto bad_sig = announcement(origin, 1, 1);
  bad_sig.ttl_secs = 61;  // no longer what was signed
  auto unsigned_ = announcement(origin, 1, 2);
  unsigned_.signature.reset();
  // Signed by its key, but claiming another node's id.
  auto other_key = EntityKeypair::generate();
  auto wrong_id = announcement(other_key, 1, 3);
  wrong_id.entity_id = origin.entity_id();
  (void)wrong_id.sign(origin);
  auto own = announcement(origin, 1, 4);
  own.node_id = node->node_id;
  auto direct_not_from_sender = announcement(origin, 0, 5);
  auto groups = announcement(origin, 1, 6);
  groups.allowed_groups.resize(65);
  (void)groups.sign(origin);
  run(kPeerId, {bad_sig.to_bytes(), unsigned_.to_bytes(), wrong_id.to_bytes(), own.to_bytes(),
                direct_not_from_sender.to_bytes(), groups.to_bytes()});
  EXPECT_EQ(seen_count(), 0u);

  groups.allowed_groups.resize(64);
  (void)groups.sign(origin);
  run(kPeerId, {groups.to_bytes()});
  EXPECT_TRUE(seen(groups, false));
}

TEST_F(AnnouncementIntakeTest, MalformedEventDoesNotStopThePacket) {
  auto first = announcement(origin, 1, 1);
  auto third = announcement(origin, 1, 3);
  auto text = first.to_bytes();
  text.insert(text.end(), {' ', '\n'});  // whitespace after the document is fine
  std::vector<uint8_t> junk = announcement(origin, 1, 2).to_bytes();
  junk.push_back('x');
  run(kPeerId, {text, junk, third.to_bytes()});
  EXPECT_TRUE(seen(first, false));
  EXPECT_FALSE(node->announcements->seen_announcements->contains(SeenAnnouncementKey{first.node_id, 2, false}));
  EXPECT_TRUE(seen(third, false));
}

TEST_F(AnnouncementIntakeTest, DirectAndRelayedCopiesAreSeparateRecords) {
  auto relayed = announcement(origin, 2);
  run(kPeerId, {relayed.to_bytes()});
  EXPECT_EQ(forwarded_hop(other_socket, other), 3);
  // The same relayed copy again is a duplicate and goes nowhere.
  run(kPeerId, {announcement(origin, 4).to_bytes()});
  EXPECT_FALSE(forwarded_hop(other_socket, other, base::Duration::from_millis(300)));
  // Straight from its node it is processed once more.
  run(origin.entity_id().node_id(), {announcement(origin, 0).to_bytes()});
  EXPECT_TRUE(seen(relayed, true));
  EXPECT_TRUE(seen(relayed, false));
}

TEST_F(AnnouncementIntakeTest, RelayedCopyInstallsAnAuthenticatedRouteThroughTheSender) {
  auto a = announcement(origin, 1);
  run(kPeerId, {a.to_bytes()});
  auto route = table().lookup_authenticated(a.node_id);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->first, kPeerId);
  EXPECT_EQ(route->second, peer_addr);
  auto seen_route = table().observe(a.node_id);
  ASSERT_TRUE(seen_route);
  EXPECT_EQ(seen_route->authenticated.metric, 3);

  // A direct announcement teaches no route.
  auto direct_key = EntityKeypair::generate();
  run(direct_key.entity_id().node_id(), {announcement(direct_key, 0).to_bytes()});
  EXPECT_FALSE(table().lookup(direct_key.entity_id().node_id()));
}

TEST_F(AnnouncementIntakeTest, ForwardsWithinTheHorizonAndNeverBackToTheSender) {
  run(kPeerId, {announcement(origin, 14, 1).to_bytes()});
  EXPECT_EQ(forwarded_hop(other_socket, other), 15);
  run(kPeerId, {announcement(origin, 15, 2).to_bytes()});
  EXPECT_TRUE(node->announcements->seen_announcements->contains(
      SeenAnnouncementKey{origin.entity_id().node_id(), 2, false}));
  EXPECT_FALSE(forwarded_hop(other_socket, other, base::Duration::from_millis(300)));
  EXPECT_FALSE(forwarded_hop(peer_socket, peer, base::Duration::from_millis(100)));
}

TEST_F(AnnouncementIntakeTest, ArrivesThroughTheDispatch) {
  auto a = announcement(origin, 1);
  feed(seal(kCapabilityAnnouncementSubprotocol, kCapabilityAnnouncementSubprotocol, 0, {base::Bytes(a.to_bytes())}));
  EXPECT_TRUE(seen(a, false));
  EXPECT_EQ(forwarded_hop(other_socket, other), 2);
}

TEST(HeatTagFilter, KeepsOnlyHeatBackedByACausalClaim) {
  auto set_of = [](std::initializer_list<std::string_view> texts) {
    CapabilitySet s;
    for (auto t : texts) s.tags.insert(*Tag::parse(t));
    return s;
  };
  auto backed = set_of({"causal:00000000000000ab:7", "heat:00000000000000ab=0.50", "gpu"});
  filter_unauthorized_heat_tags(backed);
  EXPECT_EQ(backed.tags.size(), 3u);

  auto unbacked = set_of({"heat:00000000000000ab=0.50", "heat:00000000000000ab", "gpu"});
  filter_unauthorized_heat_tags(unbacked);
  EXPECT_EQ(unbacked, set_of({"gpu"}));

  // Without '=' the whole value is the chain.
  auto whole = set_of({"causal:abc", "heat:abc"});
  filter_unauthorized_heat_tags(whole);
  EXPECT_EQ(whole.tags.size(), 2u);

  CapabilitySet blobs;
  for (int i = 0; i < 300; ++i) blobs.tags.insert(*Tag::parse("heat:blob:" + std::to_string(i)));
  filter_unauthorized_heat_tags(blobs);
  EXPECT_EQ(blobs.tags.size(), 256u);
}

TEST_F(AnnouncementIntakeTest, AnAnnouncementPastItsLifetimeIsRefusedAsAReplay) {
  const uint64_t now_ns = base::wall_now_ns();
  auto at = [&](uint64_t age_secs, uint64_t version) {
    auto a = announcement(origin, 1, version);
    a.timestamp_ns = now_ns - age_secs * 1'000'000'000ull;
    EXPECT_TRUE(a.sign(origin));
    a.hop_count = 1;
    return a;
  };
  // ttl 60 s: one minute and a bit old is over; half a minute is not.
  auto stale = at(70, 1);
  auto fresh = at(30, 2);
  run(kPeerId, {stale.to_bytes(), fresh.to_bytes()});
  EXPECT_FALSE(seen(stale, false));
  EXPECT_TRUE(seen(fresh, false));
  // The same stale copy after its seen record is gone is still refused.
  prune_seen_announcements(*node->announcements->seen_announcements, base::mono_now() + std::chrono::hours(1),
                           base::Duration::from_secs(600));
  run(kPeerId, {stale.to_bytes()});
  EXPECT_EQ(seen_count(), 0u);
}

}  // namespace
}  // namespace zav::zura::testing
