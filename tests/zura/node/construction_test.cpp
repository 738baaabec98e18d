#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "org_authority_fixture.h"
#include "zura/channel/channel_id.h"
#include "zura/fold/dispatch.h"
#include "zura/node/announcements.h"
#include "zura/node/channels.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/org.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/routing.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/traversal.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {
namespace {

using testing::loopback_config;
using testing::NodeTest;

TEST_F(NodeTest, DefaultsGiveAnIdleEmptyNode) {
  auto keypair = EntityKeypair::generate();
  auto node = build(loopback_config(), keypair);
  ASSERT_TRUE(node);

  EXPECT_EQ(node->node_id, keypair.node_id());
  EXPECT_EQ(node->keypair->entity_id(), keypair.entity_id());
  EXPECT_FALSE(node->lifecycle->started.load());
  EXPECT_FALSE(node->lifecycle->shutdown.is_set());
  EXPECT_TRUE(node->lifecycle->task_handles.empty());

  // Scheduled packets leave from the node's own socket, so peers see the
  // node's address as their source.
  EXPECT_NE(node->socket->local_addr().port, 0);
  EXPECT_EQ(node->routing->router->socket(), node->socket);
  EXPECT_EQ(node->routing->router->routing_table()->local_id(), node->node_id);
  EXPECT_FALSE(node->routing->router->running()->load());

  EXPECT_TRUE(node->sessions->peers.empty());
  EXPECT_TRUE(node->sessions->session_to_node.empty());
  EXPECT_EQ(node->sessions->peer_failure_generations.next(), 1u);
  EXPECT_EQ(node->sessions->peer_failure_generations.floor(), 0u);
  EXPECT_TRUE(node->channels->inbound_queues.empty());
  EXPECT_FALSE(node->channels->channel_configs.is_set());  // permissive
  EXPECT_FALSE(node->channels->token_cache.is_set());
  EXPECT_FALSE(node->subnets->subnet_gateway.is_set());
  EXPECT_FALSE(node->announcements->user_caps.is_set());
  EXPECT_FALSE(node->announcements->local_emission.is_set());
  EXPECT_FALSE(node->org->node_authority.is_set());
  EXPECT_FALSE(node->org->org_revocation_store.is_set());
  EXPECT_EQ(*node->org->routing_health->load(), RoutingHealth{});
  EXPECT_FALSE(node->slots->replication_router.get());
  EXPECT_FALSE(node->slots->greedy_observer.get());
  EXPECT_FALSE(node->slots->blob_transfer.get());
  EXPECT_FALSE(node->slots->migration_handler.is_set());
  EXPECT_EQ(node->rpc->local_services->size(), 0u);

  // Without an override the node has no NAT class and no reflexive address.
  EXPECT_EQ(node->traversal->nat_class.load(), 0);
  EXPECT_FALSE(node->traversal->reflex_addr.is_set());
  EXPECT_FALSE(node->traversal->reflex_override_active.load());
  EXPECT_EQ(node->traversal->rendezvous_settings, RendezvousSettings{});

  // Global subnet, attachment defaulting to it, no control channel.
  EXPECT_TRUE(node->subnets->subnet.is_global());
  EXPECT_EQ(node->subnets->subnet_attachment, node->subnets->subnet);
  EXPECT_FALSE(node->subnets->subnet_control_channel_id.has_value());

  // Sensing is off: no emitter; the interest table is keyed by the node's
  // own entity id.
  EXPECT_FALSE(node->sensing->has_origin_emitter());
  EXPECT_EQ(node->sensing_fleet_root, keypair.entity_id().bytes());
  EXPECT_EQ(node->sensing->interest_table->fleet_root(), keypair.entity_id().bytes());
  EXPECT_EQ(node->sensing->interest_table->quota(), 512u);
}

TEST_F(NodeTest, FoldRouterServesKindsOneThreeAndFour) {
  auto node = build();
  ASSERT_TRUE(node);
  std::vector<uint16_t> kinds;
  for (const auto& s : node->folds->router()->stats()) kinds.push_back(s.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 3, 4}));
}

TEST_F(NodeTest, RouteAgeLimitIsThreeSessionTimeoutsSaturated) {
  struct Case {
    base::Duration session_timeout;
    uint64_t expected_nanos;
  };
  const Case cases[] = {
      {base::Duration::from_secs(30), 90'000'000'000ull},
      {base::Duration(1, 500'000'000), 4'500'000'000ull},
      {base::Duration::from_secs(UINT64_MAX / 2), UINT64_MAX},
      {base::Duration::never(), UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto cfg = loopback_config();
    cfg.session_timeout = c.session_timeout;
    auto node = build(cfg);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->routing->router->routing_table()->max_route_age(), c.expected_nanos)
        << c.session_timeout.secs();
  }
}

TEST_F(NodeTest, ConfiguredFactsReachTheirComponents) {
  auto cfg = loopback_config();
  cfg.subnet = SubnetId(0x01020000);
  cfg.subnet_attachment = SubnetId(0x01000000);
  auto channel = ChannelName::create("subnet/control");
  ASSERT_TRUE(channel);
  cfg.subnet_control_channel = *channel;
  cfg.reflex_override = base::SocketAddr::v4({198, 51, 100, 7}, 4242);
  std::array<uint8_t, 32> owner{};
  owner.fill(0x33);
  cfg.sensing_owner_root = owner;
  cfg.sensing_enabled = true;
  cfg.sensing_incarnation = 9;
  cfg.sensing_min_interval = base::Duration::zero();
  cfg.sensing_max_interval = base::Duration::from_millis(20);
  auto node = build(cfg);
  ASSERT_TRUE(node);

  EXPECT_EQ(node->subnets->subnet.raw(), 0x01020000u);
  EXPECT_EQ(node->subnets->subnet_attachment.raw(), 0x01000000u);
  EXPECT_EQ(node->subnets->subnet_control_channel_id,
            ChannelId(*channel).hash() | 0x0001'0000'0000'0000ull);

  EXPECT_EQ(node->traversal->nat_class.load(), 1);
  EXPECT_TRUE(node->traversal->reflex_override_active.load());
  ASSERT_TRUE(node->traversal->reflex_addr.is_set());
  EXPECT_EQ(*node->traversal->reflex_addr.load(), *cfg.reflex_override);

  EXPECT_EQ(node->sensing_fleet_root, owner);
  ASSERT_TRUE(node->sensing->has_origin_emitter());
  std::lock_guard lk(node->sensing->origin_emitter_mu);
  EXPECT_EQ(node->sensing->origin_emitter->incarnation(), 9u);
  EXPECT_EQ(node->sensing->origin_emitter->origin(), node->node_id);
  EXPECT_EQ(node->sensing->origin_emitter->min_interval(), base::Duration::from_millis(20));
}

TEST_F(NodeTest, SensingWithoutIncarnationHasNoEmitter) {
  auto cfg = loopback_config();
  cfg.sensing_enabled = true;
  auto node = build(cfg);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->sensing->has_origin_emitter());
}

TEST_F(NodeTest, SameKeypairTwiceGivesFreshNoiseKeysAndTheSameNodeId) {
  auto keypair = EntityKeypair::generate();
  auto a = build(loopback_config(), keypair);
  auto b = build(loopback_config(), keypair);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->node_id, b->node_id);
  EXPECT_NE(a->noise_static.public_key, b->noise_static.public_key);
}

TEST_F(NodeTest, PeerSnapshotGivesRelayedPeersNoDirectAddress) {
  auto node = build();
  ASSERT_TRUE(node);
  auto& s = *node->sessions;
  EXPECT_FALSE(s.peer_snapshot(7).has_value());

  const auto relay = base::SocketAddr::loopback_v4(4000);
  const auto direct = base::SocketAddr::loopback_v4(4001);
  s.peers.insert(7, PeerInfo{.addr = relay, .session = nullptr, .node_id = 7, .direct = false});
  s.peers.insert(8, PeerInfo{.addr = direct, .session = nullptr, .node_id = 8, .direct = true});
  auto relayed = s.peer_snapshot(7);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->addr, relay);
  EXPECT_FALSE(relayed->direct_addr.has_value());
  auto d = s.peer_snapshot(8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->direct_addr, direct);
}

// A UDP port held without address reuse, so a node cannot share it.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~HeldPort() { ::close(fd); }
};

TEST_F(NodeTest, ConstructionErrorTable) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  // An owner-only directory the adoption tool never provisioned.
  testing::AuthorityDirs dirs;
  const auto empty_authority = dirs.root() / "empty";
  auto export_named = [](std::string name) {
    NamedSubnetExport e;
    e.name = std::move(name);
    return e;
  };
  struct Case {
    const char* what;
    std::function<void(ZuraNodeConfig&)> change;
    bus::AdapterErrorKind kind;
    std::string text;  // whole display text, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"empty export name", [&](ZuraNodeConfig& c) { c.subnet_exports.push_back(export_named("")); },
       bus::AdapterErrorKind::Fatal, "fatal error: subnet:empty_export_name"},
      {"duplicate export name",
       [&](ZuraNodeConfig& c) {
         c.subnet_exports.push_back(export_named("a"));
         c.subnet_exports.push_back(export_named("a"));
       },
       bus::AdapterErrorKind::Fatal, "fatal error: subnet:duplicate_export_name"},
      {"emission without authority", [](ZuraNodeConfig& c) { c.emit_owner_cert = true; },
       bus::AdapterErrorKind::Fatal,
       "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
       "authority"},
      {"authority directory", [&](ZuraNodeConfig& c) { c.node_authority_dir = empty_authority; },
       bus::AdapterErrorKind::Fatal,
       "fatal error: node authority startup refusal: authority file missing: " +
           (empty_authority / "owner-membership.json").string() + "; run `zav node adopt` to provision"},
      {"zero heartbeat", [](ZuraNodeConfig& c) { c.heartbeat_interval = base::Duration::zero(); },
       bus::AdapterErrorKind::Fatal, "fatal error: heartbeat_interval must be > 0"},
      {"zero limiter capacity", [](ZuraNodeConfig& c) { c.admission_failure_limiter_config.capacity = 0; },
       bus::AdapterErrorKind::Fatal, "fatal error: invalid admission rate-limit config: ", true},
      {"bad replay limits", [](ZuraNodeConfig& c) { c.admission_replay_config.max_entries = 0; },
       bus::AdapterErrorKind::Fatal, "fatal error: invalid AdmissionReplayConfig: ", true},
      {"zero router queue", [](ZuraNodeConfig& c) { c.router_queue_capacity = 0; },
       bus::AdapterErrorKind::Fatal, "fatal error: router_queue_capacity must be > 0"},
      {"address not on this host",
       [](ZuraNodeConfig& c) { c.bind_addr = base::SocketAddr::v4({192, 0, 2, 1}, 0); },
       bus::AdapterErrorKind::Connection, "connection error: bind failed: Cannot assign requested address"},
      {"port in use", [&](ZuraNodeConfig& c) { c.bind_addr = base::SocketAddr::loopback_v4(held.port); },
       bus::AdapterErrorKind::Connection, "connection error: bind failed: Address already in use"},
  };
  for (const auto& c : cases) {
    auto cfg = loopback_config();
    c.change(cfg);
    auto r = try_build(cfg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    if (c.prefix) {
      EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << c.what << ": " << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    }
  }
  // The emission message is the exact 95 characters.
  EXPECT_EQ(std::string("emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
                        "authority")
                .size(),
            95u);
}

}  // namespace
}  // namespace zav::zura
