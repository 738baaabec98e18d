// The gateway relay of protected hops: frame checks, the ingress session
// and its replay window, the authenticated route, the gateway decision with
// its per-reason counters, and the frame that leaves for the next hop.
#include <gtest/gtest.h>

#include <cstring>

#include "base/byte_io.h"
#include "inbound_fixture.h"
#include "protected_hop_support.h"
#include "zura/identity/route_hop.h"
#include "zura/node/protected_hop.h"
#include "zura/node/routing.h"
#include "zura/node/subnets.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura::testing {
namespace {

class ProtectedHopTest : public InboundTest {
 protected:
  static constexpr uint64_t kEgressId = 0x0000'0000'00C0'FFEE;
  static constexpr uint64_t kEgressSession = kSessionId + 1;
  static constexpr uint64_t kDestination = 0x0D0D'0D0D'0D0D'0D0D;

  void SetUp() override {
    InboundTest::SetUp();
    egress_socket = socket_on(base::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(egress_socket);
    install_peer(kEgressId, egress_socket->local_addr(), kEgressSession, 1);
    egress = ZavSession::create(session_keys(true, kEgressSession, 1), node->socket->local_addr(), 4, false);
    table().add_authenticated_route(kDestination, egress_socket->local_addr(), kEgressId);
  }

  bool gateway(const GatewayCase& gc = {}) {
    return make_hop_gateway(*node->subnets, {kPeerId, kSessionId, kEgressId, kEgressSession}, gc);
  }

  struct Hop {
    uint64_t session = kSessionId;
    uint64_t counter = 1;
    uint8_t ttl = 8;
    uint8_t hops = 2;
    uint8_t flags = 0xF5;
    uint16_t inner_magic = kRoutedHeaderMagic;
    size_t inner = 5;
  };

  // A frame as the ingress peer tags it.
  static base::Bytes frame(const Hop& h) {
    std::vector<uint8_t> f(36 + h.inner + 16);
    base::store_le<uint16_t>(f.data(), kRouteHopMagic);
    base::store_le<uint64_t>(f.data() + 2, h.session);
    base::store_le<uint64_t>(f.data() + 10, h.counter);
    uint8_t* rh = f.data() + 18;
    base::store_le<uint16_t>(rh, h.inner_magic);
    rh[2] = h.ttl;
    rh[3] = h.hops;
    rh[4] = h.flags;
    rh[5] = 0x77;
    base::store_le<uint32_t>(rh + 6, 0xCAFE'0001);
    base::store_le<uint64_t>(rh + 10, kDestination);
    for (size_t i = 0; i < h.inner; ++i) f[36 + i] = static_cast<uint8_t>(0xB0 + i);
    const auto key = filled_key(0x33);
    const auto tag = route_hop::compute_tag(key.span(), h.session, h.counter,
                                            std::span<const uint8_t, 18>(rh, 18),
                                            std::span<const uint8_t>(f.data() + 36, h.inner));
    std::memcpy(f.data() + 36 + h.inner, tag.data(), 16);
    return base::Bytes(std::move(f));
  }

  std::optional<base::Bytes> at_egress(base::Duration d = base::Duration::from_millis(1000)) {
    auto got = receive(egress_socket, d);
    if (!got) return std::nullopt;
    return std::move(got->first);
  }

  uint64_t counter(size_t slot) const { return (*node->subnets->gateway_transitions)[slot].load(); }
  RoutingTable& table() { return *node->routing->router->routing_table(); }

  std::shared_ptr<ZavSocket> egress_socket;
  std::shared_ptr<ZavSession> egress;
};

TEST_F(ProtectedHopTest, AllowedHopIsRetaggedForTheNextSession) {
  ASSERT_TRUE(gateway());
  feed(frame({.counter = 1, .ttl = 1, .hops = 255}));
  auto out = at_egress();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 36u + 5 + 16);
  const uint8_t* p = out->data();
  EXPECT_EQ(base::load_le<uint16_t>(p), kRouteHopMagic);
  EXPECT_EQ(base::load_le<uint64_t>(p + 2), kEgressSession);
  EXPECT_EQ(base::load_le<uint64_t>(p + 10), 0u);
  EXPECT_EQ(base::load_le<uint16_t>(p + 18), kRoutedHeaderMagic);
  EXPECT_EQ(p[20], 0);     // TTL 1 leaves with 0
  EXPECT_EQ(p[21], 255);   // the hop count saturates
  EXPECT_EQ(p[22], 0x05);  // only the low four flag bits survive
  EXPECT_EQ(p[23], 0x77);
  EXPECT_EQ(base::load_le<uint32_t>(p + 24), 0xCAFE'0001u);
  EXPECT_EQ(base::load_le<uint64_t>(p + 28), kDestination);
  auto opened = egress->open_route_hop(*out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload.size(), 5u);
  EXPECT_EQ(opened->payload.data()[0], 0xB0);
  EXPECT_EQ(counter(0), 1u);

  // The next hop on that session carries the next counter; hop counts grow.
  feed(frame({.counter = 2, .ttl = 8, .hops = 2, .inner = 0}));
  out = at_egress();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 52u);
  EXPECT_EQ(base::load_le<uint64_t>(out->data() + 10), 1u);
  EXPECT_EQ(out->data()[20], 7);
  EXPECT_EQ(out->data()[21], 3);
  EXPECT_TRUE(egress->open_route_hop(*out));
  EXPECT_EQ(counter(0), 2u);
}

TEST_F(ProtectedHopTest, RefusedFramesAreDroppedUncounted) {
  ASSERT_TRUE(gateway());
  auto replayed = frame({.counter = 9});
  feed(replayed);
  ASSERT_TRUE(at_egress());
  auto short_frame = frame({.counter = 10, .inner = 0});
  std::vector<uint8_t> cut(short_frame.data(), short_frame.data() + 51);
  auto forged = frame({.counter = 11});
  std::vector<uint8_t> flipped(forged.data(), forged.data() + forged.size());
  flipped[40] ^= 1;
  const std::vector<base::Bytes> drops = {
      replayed,
      base::Bytes(std::move(cut)),
      frame({.counter = 12, .inner_magic = 0x5A41}),
      frame({.session = kSessionId + 99, .counter = 13}),
      base::Bytes(std::move(flipped)),
      frame({.counter = 14, .ttl = 0}),
  };
  for (const auto& d : drops) feed(d);
  EXPECT_FALSE(at_egress(base::Duration::from_millis(300)));
  for (size_t slot = 0; slot < 6; ++slot) EXPECT_EQ(counter(slot), slot == 0 ? 1u : 0u) << slot;
}

TEST_F(ProtectedHopTest, NoGatewayContextsOrNoAuthenticatedRouteDrops) {
  ASSERT_TRUE(gateway({.with_contexts = false}));
  feed(frame({.counter = 1}));
  EXPECT_FALSE(at_egress(base::Duration::from_millis(300)));

  ASSERT_TRUE(gateway());
  table().remove_route_if_from_hop(kDestination, egress_socket->local_addr(), kEgressId, true);
  table().add_route(kDestination, egress_socket->local_addr());
  feed(frame({.counter = 2}));
  EXPECT_FALSE(at_egress(base::Duration::from_millis(300)));
  EXPECT_EQ(counter(0), 0u);
}

TEST_F(ProtectedHopTest, ReplacedEgressSessionIsNotSentTo) {
  ASSERT_TRUE(gateway());
  // The egress context was verified on the old session; the peer now has a
  // new one, so the hop is refused rather than tagged for a dead session.
  install_peer(kEgressId, egress_socket->local_addr(), kEgressSession + 7, 1);
  feed(frame({.counter = 1}));
  EXPECT_FALSE(at_egress(base::Duration::from_millis(300)));
  EXPECT_EQ(counter(0), 0u);
}

TEST_F(ProtectedHopTest, DenialsAreCountedByReason) {
  struct Case {
    const char* name;
    GatewayCase gc;
    size_t slot;
  };
  const Case cases[] = {
      {"stale ingress context", {.ingress_expired = true}, 1},
      {"unflagged egress context", {.egress_flags = 0}, 2},
      {"guarded boundary without the right", {.guard_ingress_boundary = true}, 3},
      {"no relay scope", {.relay_scope_elsewhere = true}, 4},
  };
  uint64_t c = 1;
  for (const auto& k : cases) {
    ASSERT_TRUE(gateway(k.gc)) << k.name;
    std::array<uint64_t, 6> before{};
    for (size_t s = 0; s < 6; ++s) before[s] = counter(s);
    feed(frame({.counter = c++}));
    for (size_t s = 0; s < 6; ++s) EXPECT_EQ(counter(s) - before[s], s == k.slot ? 1u : 0u) << k.name << " slot " << s;
  }
  EXPECT_FALSE(at_egress(base::Duration::from_millis(300)));
}

}  // namespace
}  // namespace zav::zura::testing
