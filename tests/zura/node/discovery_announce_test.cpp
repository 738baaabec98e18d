// The node's own announcement: what an attempt assembles, what it sends,
// when the minimum interval holds it back, the announce lock, the bytes
// for sending under a moving security context, the 0x0C04 framing and the
// corrective-announcement budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "inbound_fixture.h"
#include "org_authority_fixture.h"
#include "rt/semaphore.h"
#include "rt/time.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/wire.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/org.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/traversal.h"

namespace zav::zura::testing {
namespace {

constexpr base::Duration kTtl = base::Duration::from_secs(300);

std::set<std::string> texts(const CapabilitySet& s) {
  auto v = s.sorted_tag_texts();
  return {v.begin(), v.end()};
}

rt::Task<ZuraNode::AnnounceResult> attempt(std::shared_ptr<ZuraNode> n, std::optional<CapabilitySet> caps,
                                           bool force) {
  co_return co_await n->announce_loop(kTtl, std::move(caps), true, force);
}

rt::Task<std::optional<SendEmission>> bytes_task(std::shared_ptr<ZuraNode> n, std::function<void()> probe) {
  co_return co_await n->announcement_bytes_for_send_probed(std::move(probe), base::wall_now_ns() / 1'000'000'000);
}

rt::Task<void> send_to_task(std::shared_ptr<ZuraNode> n, uint64_t peer, std::shared_ptr<const SendEmission> e) {
  co_await n->send_emission_to(peer, std::move(e));
}

class AnnounceTest : public InboundTest {
 protected:
  AnnounceOutcome announce(std::optional<CapabilitySet> caps = std::nullopt, bool force = false) {
    auto r = run(attempt(node, std::move(caps), force));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : AnnounceOutcome::Stale;
  }
  const CapabilityAnnouncement& emitted() const { return *node->announcements->local_emission.load()->announcement; }

  // The next 0x0C00 announcement the peer receives.
  std::optional<CapabilityAnnouncement> received() {
    for (int i = 0; i < 4; ++i) {
      auto d = receive(peer_socket, base::Duration::from_millis(1500));
      if (!d) return std::nullopt;
      auto opened = open_at_peer(d->first);
      if (!opened || opened->header.subprotocol_id != 0x0C00) continue;
      const auto& e = opened->events.at(0);
      auto a = CapabilityAnnouncement::from_json(std::string_view(reinterpret_cast<const char*>(e.data()), e.size()));
      if (a) return std::move(*a);
    }
    return std::nullopt;
  }

  void serve(const std::string& name, LocalServiceScope scope) {
    node->rpc->local_services->insert(name, ++registration_id, scope);
  }
  uint64_t registration_id = 0;
};

TEST_F(AnnounceTest, AFreshNodeSendsOnlyItsGeneratedEntriesSignedToItsPeer) {
  EXPECT_EQ(announce(), AnnounceOutcome::Sent);
  auto a = received();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->verify(), AnnouncementVerification::Valid);
  EXPECT_EQ(a->node_id, node->node_id);
  EXPECT_EQ(a->hop_count, 0);
  EXPECT_EQ(a->ttl_secs, 300u);
  EXPECT_EQ(a->version, 1u);
  EXPECT_EQ(texts(a->capabilities), (std::set<std::string>{"nat:unknown", "zav.reliable.stream_ack_ranges@1"}));
  EXPECT_TRUE(node->user_caps_snapshot().tags.empty());  // nothing was ever announced as a set
  // The node finds itself in its own fold.
  auto own = synthesize_capability_set_if_known(*node->folds->capability_fold, node->node_id);
  ASSERT_TRUE(own);
  EXPECT_TRUE(texts(*own).contains("nat:unknown"));
}

TEST_F(AnnounceTest, ExactlyOneNatTagFollowsTheObservedClass) {
  struct Case {
    uint8_t nat_class;
    const char* tag;
  };
  for (const Case c : {Case{3, "nat:symmetric"}, Case{7, "nat:unknown"}, Case{1, "nat:open"}, Case{2, "nat:cone"}}) {
    SCOPED_TRACE(c.tag);
    node->traversal->nat_class.store(c.nat_class);
    announce(CapabilitySet{}.add_tag("nat:open").add_tag("nat:cone").add_tag("gpu"), true);
    std::set<std::string> nat;
    for (const auto& t : texts(emitted().capabilities)) {
      if (t.starts_with("nat:")) nat.insert(t);
    }
    EXPECT_EQ(nat, std::set<std::string>{c.tag});
    EXPECT_TRUE(texts(emitted().capabilities).contains("gpu"));
  }
}

TEST_F(AnnounceTest, OnlyPublicServicesAreAnnouncedWhileTheOwnFoldListsThemAll) {
  // With no service registered a baseline tag of a granted service stays.
  announce(CapabilitySet{}.add_tag("zrpc:granted"));
  EXPECT_TRUE(texts(emitted().capabilities).contains("zrpc:granted"));

  serve("pub", LocalServiceScope::Public);
  serve("owner", LocalServiceScope::OwnerScoped);
  serve("granted", LocalServiceScope::Granted);
  EXPECT_EQ(announce(), AnnounceOutcome::Sent);  // the registry moved: not held back
  auto sent = received();
  for (int i = 0; sent && sent->version < 2 && i < 3; ++i) sent = received();
  ASSERT_TRUE(sent);
  const auto tags = texts(sent->capabilities);
  EXPECT_TRUE(tags.contains("zrpc:pub"));
  EXPECT_FALSE(tags.contains("zrpc:owner"));
  EXPECT_FALSE(tags.contains("zrpc:granted"));

  auto own = synthesize_capability_set_if_known(*node->folds->capability_fold, node->node_id);
  ASSERT_TRUE(own);
  for (const char* t : {"zrpc:pub", "zrpc:owner", "zrpc:granted"}) EXPECT_TRUE(texts(*own).contains(t)) << t;
  EXPECT_EQ(own->tags.size(), sent->capabilities.tags.size() + 2);
}

TEST_F(AnnounceTest, LocalToolsTravelAsTagsAndMetadataAndListBackAsTheyWere) {
  ToolDescriptor full;
  full.tool_id = "summarise";
  full.name = "Summarise";
  full.version = "2.1.0";
  full.description = "shortens text";
  full.input_schema = R"({"type":"string"})";
  full.requires_ = {"gpu", "net"};
  full.estimated_time_ms = 250;
  full.stateless = false;
  full.streaming = true;
  full.tags = {"alpha", "beta"};
  full.pricing_terms = "terms-v1";
  ToolDescriptor bare;
  bare.tool_id = "ping";
  bare.name = "Ping";
  bare.version = "1.0.0";
  node->announcements->tool_metadata->insert("summarise", full);
  node->announcements->tool_metadata->insert("ping", bare);
  announce();

  const auto& caps = emitted().capabilities;
  EXPECT_TRUE(texts(caps).contains("ai-tool:summarise"));
  EXPECT_TRUE(texts(caps).contains("ai-tool:ping"));
  EXPECT_EQ(caps.metadata.at("tool::summarise::tags"), "alpha,beta");
  EXPECT_EQ(caps.metadata.at("tool::summarise::streaming"), "1");
  EXPECT_EQ(caps.metadata.at("tool::summarise::pricing_terms"), "terms-v1");
  for (const auto& [k, v] : caps.metadata) EXPECT_FALSE(k.starts_with("tool::ping::")) << k;

  auto rows = node->list_tools(nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  full.node_count = 1;
  bare.node_count = 1;
  EXPECT_EQ((*rows)[0], bare);  // "ping" sorts before "summarise"
  EXPECT_EQ((*rows)[1], full);
}

TEST_F(AnnounceTest, TimeToLiveIsCappedAtTheFieldsRange) {
  auto r = run([](std::shared_ptr<ZuraNode> n) -> rt::Task<ZuraNode::AnnounceResult> {
    co_return co_await n->announce_capabilities_with(CapabilitySet{}, base::Duration::from_secs(5'000'000'000), true);
  }(node));
  ASSERT_TRUE(r);
  EXPECT_EQ(emitted().ttl_secs, 4294967295u);
}

TEST_F(AnnounceTest, TheMinimumIntervalHoldsBackAllButForcedAndServiceChanges) {
  EXPECT_EQ(announce(CapabilitySet{}.add_tag("first")), AnnounceOutcome::Sent);
  EXPECT_EQ(announce(CapabilitySet{}.add_tag("second")), AnnounceOutcome::Throttled);
  // Held back, yet the set is the baseline and the stored emission.
  EXPECT_TRUE(texts(node->user_caps_snapshot()).contains("second"));
  EXPECT_TRUE(texts(emitted().capabilities).contains("second"));
  // Started without a self handle: nothing is deferred.
  EXPECT_EQ(node->announcements->counters.deferred_scheduled.load(), 0u);
  EXPECT_FALSE(node->announcements->announce_rate.deferred_pending);

  EXPECT_EQ(announce(std::nullopt, true), AnnounceOutcome::Sent);
  serve("svc", LocalServiceScope::Public);
  EXPECT_EQ(announce(), AnnounceOutcome::Sent);
  EXPECT_EQ(announce(), AnnounceOutcome::Throttled);
}

TEST_F(AnnounceTest, SettingOrClearingTheReflexOverrideLetsTheNextAnnouncementThrough) {
  const auto external = base::SocketAddr::v4({203, 0, 113, 9}, 7000);
  EXPECT_EQ(announce(CapabilitySet{}.add_tag("first")), AnnounceOutcome::Sent);
  EXPECT_EQ(announce(), AnnounceOutcome::Throttled);
  node->set_reflex_override(external);
  EXPECT_EQ(announce(), AnnounceOutcome::Sent) << "a new reflex address is not held back";
  EXPECT_EQ(emitted().reflex_addr, external);
  EXPECT_TRUE(texts(emitted().capabilities).contains("nat:open"));
  EXPECT_EQ(announce(), AnnounceOutcome::Throttled) << "the interval holds again after that send";
  node->clear_reflex_override();
  EXPECT_EQ(announce(), AnnounceOutcome::Sent);
  EXPECT_FALSE(emitted().reflex_addr);
  EXPECT_TRUE(texts(emitted().capabilities).contains("nat:unknown"));
}

TEST_F(AnnounceTest, WaitingForTheAnnounceLockParksTasksNotWorkersAndGivesUpAtItsLimit) {
  auto held = node->announcements->announce_mu.try_lock();
  ASSERT_TRUE(held);
  // More waiting announcers than the runtime has workers.
  std::vector<rt::TaskHandle<ZuraNode::AnnounceResult>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(rt::spawn(rt_, attempt(node, std::nullopt, false)));
  run(rt::sleep(base::Duration::from_millis(20)));  // the runtime still runs other work
  held->unlock();
  std::vector<AnnounceOutcome> outcomes;
  for (auto& w : waiting) {
    auto r = w.wait();
    ASSERT_TRUE(r && *r);
    outcomes.push_back(**r);
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), AnnounceOutcome::Sent), 1);

  node->announcements->announce_lock_limit = base::Duration::from_millis(100);
  held = node->announcements->announce_mu.try_lock();
  ASSERT_TRUE(held);
  auto before = node->user_caps_snapshot();
  auto r = run(attempt(node, CapabilitySet{}.add_tag("refused"), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "connection error: announce: the announce lock was not obtainable within 100ms; refusing rather than "
            "blocking an exported call indefinitely");
  EXPECT_EQ(node->user_caps_snapshot(), before);
}

TEST_F(AnnounceTest, BytesForSendFollowTheRegistryAndTheSecurityContext) {
  EXPECT_FALSE(run(bytes_task(node, {})));  // nothing stored yet
  announce();
  EXPECT_TRUE(run(bytes_task(node, {})));

  // A store whose state is replaced while every pass makes its bytes.
  // A store whose state is raised (its file reopened) while every pass
  // makes its bytes.
  AuthorityDirs dirs;
  const auto dir = dirs.provision("raised", org::OrgMembershipCert{});
  auto opened = org::OrgRevocationStore::open_existing(dir / "revocation-state.json");
  ASSERT_TRUE(opened) << opened.error().message;
  auto store = std::move(*opened);
  node->org->org_revocation_store.store(store);
  uint32_t floor = 0;
  int passes = 0;
  const auto raise = [&] {
    AuthorityDirs::write_floors(dir, {{org::OrgId{}, EntityId{}, ++floor}});
    ASSERT_TRUE(org::OrgRevocationStore::open_existing(dir / "revocation-state.json"));
  };
  auto always = [&] {
    ++passes;
    raise();
  };
  EXPECT_FALSE(run(bytes_task(node, always)));
  EXPECT_EQ(passes, 16);
  passes = 0;
  auto once = [&] {
    if (++passes == 1) raise();
  };
  auto b = run(bytes_task(node, once));
  ASSERT_TRUE(b);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(b->announcement.span().size(), emitted().to_bytes().size());

  // A service registered since the emission was built makes it stale.
  serve("late", LocalServiceScope::Public);
  EXPECT_FALSE(run(bytes_task(node, {})));
}

TEST_F(AnnounceTest, AnEmissionGoesOutAsOneAnnouncementThenEachEnvelopeBehindItsHeader) {
  auto e = std::make_shared<SendEmission>();
  e->announcement = text("{\"announcement\":1}");
  e->scoped_envelopes = {bytes({0xA1}), bytes({0xB2, 0xB3}), bytes({0xC4})};
  run(send_to_task(node, kPeerId, e));
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
  for (int i = 0; i < 4; ++i) {
    auto d = receive(peer_socket);
    ASSERT_TRUE(d);
    auto opened = open_at_peer(d->first);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->events.size(), 1u);
    auto s = opened->events[0].span();
    got.emplace_back(opened->header.subprotocol_id, std::vector<uint8_t>(s.begin(), s.end()));
  }
  std::string first(got[0].second.begin(), got[0].second.end());
  EXPECT_EQ(got[0].first, 0x0C00);
  EXPECT_EQ(first, "{\"announcement\":1}");
  EXPECT_EQ(got[1], (std::pair<uint16_t, std::vector<uint8_t>>{0x0C04, {0x01, 0x00, 0xA1}}));
  EXPECT_EQ(got[2], (std::pair<uint16_t, std::vector<uint8_t>>{0x0C04, {0x01, 0x00, 0xB2, 0xB3}}));
  EXPECT_EQ(got[3], (std::pair<uint16_t, std::vector<uint8_t>>{0x0C04, {0x01, 0x00, 0xC4}}));
  // A peer the node does not know costs nothing and reports nothing.
  run(send_to_task(node, 0x1234, e));
}

TEST_F(AnnounceTest, CorrectiveAnnouncementsAreRationedPerWindowAndPerPeer) {
  base::ManualClock clock(std::chrono::nanoseconds(base::wall_now_ns()), base::mono_now());
  base::ClockOverride over(clock);
  node->rpc->corrective_announce_budget.window_start = clock.monotonic();
  for (uint64_t peer = 1; peer <= 8; ++peer) EXPECT_TRUE(node->claim_corrective_announce(peer)) << peer;
  EXPECT_FALSE(node->claim_corrective_announce(9));
  EXPECT_FALSE(node->claim_corrective_announce(1));  // already given one
  clock.advance(base::Duration::from_secs(10));
  EXPECT_TRUE(node->claim_corrective_announce(9));  // a new window
  EXPECT_EQ(node->rpc->corrective_announce_budget.count, 1u);
  EXPECT_FALSE(node->claim_corrective_announce(9));
  EXPECT_EQ(node->rpc->corrective_announce_budget.count, 1u);  // a refused repeat costs nothing
  // A failed corrective announcement gives its claim back.
  node->release_corrective_announce(9);
  EXPECT_EQ(node->rpc->corrective_announce_budget.count, 0u);
  EXPECT_TRUE(node->claim_corrective_announce(9));
}

TEST_F(AnnounceTest, StaleAttemptsAreRerunForcedAtMostThreeTimesAndGiveTheirIntervalBack) {
  announce();
  const auto last_sent = node->announcements->announce_rate.last_sent;
  // A poisoned revocation store: no bytes can be trusted for sending.
  AuthorityDirs dirs;
  auto store = org::OrgRevocationStore::open_existing(dirs.provision("poisoned", org::OrgMembershipCert{}) /
                                                      "revocation-state.json");
  ASSERT_TRUE(store) << store.error().message;
  node->org->org_revocation_store.store(std::move(*store));
  node->org->org_counters->revocation_poisoned.store(true);
  const auto attempts = node->announcements->counters.attempts.load();
  EXPECT_EQ(announce(CapabilitySet{}.add_tag("kept"), true), AnnounceOutcome::Stale);
  EXPECT_EQ(node->announcements->counters.attempts.load(), attempts + 4);
  EXPECT_EQ(node->announcements->announce_rate.last_sent, last_sent);
  EXPECT_TRUE(texts(node->user_caps_snapshot()).contains("kept"));
  node->org->org_counters->revocation_poisoned.store(false);
  EXPECT_EQ(announce(), AnnounceOutcome::Throttled);  // still inside the first send's interval
}

TEST_F(AnnounceTest, SelfIndexingListsEveryServiceAndSendsNothing) {
  serve("pub", LocalServiceScope::Public);
  serve("granted", LocalServiceScope::Granted);
  node->index_self_with_local_services();
  auto own = synthesize_capability_set_if_known(*node->folds->capability_fold, node->node_id);
  ASSERT_TRUE(own);
  EXPECT_TRUE(texts(*own).contains("zrpc:pub"));
  EXPECT_TRUE(texts(*own).contains("zrpc:granted"));
  EXPECT_EQ(node->announcements->announce_version->load(), 1u);
  EXPECT_FALSE(receive(peer_socket, base::Duration::from_millis(100)));
}

TEST_F(AnnounceTest, FoldGenerationsCountPerSlotAndIdleSlotsAreForgotten) {
  base::ManualClock clock(std::chrono::nanoseconds(base::wall_now_ns()), base::mono_now());
  base::ClockOverride over(clock);
  EXPECT_EQ(node->next_fold_generation(3, 7), 1u);
  EXPECT_EQ(node->next_fold_generation(3, 7), 2u);
  EXPECT_EQ(node->next_fold_generation(4, 7), 1u);  // another kind, another slot
  clock.advance(base::Duration::from_secs(2 * 60));
  EXPECT_EQ(node->next_fold_generation(3, 8), 1u);
  auto& table = *node->folds->fold_generations;
  // At 61 minutes after the first two slots' last use and 59 after the third's.
  clock.advance(base::Duration::from_secs(59 * 60));
  EXPECT_EQ(prune_fold_generations(table, base::wall_now_us()), 2u);
  EXPECT_EQ(node->next_fold_generation(3, 7), 1u);
  EXPECT_EQ(node->next_fold_generation(3, 8), 2u);
}

TEST_F(AnnounceTest, AReservationGoesOutAsASignedKindThreeEnvelopeWithoutLifetime) {
  // The encoding itself: island 1 held until 2 by node 5, generation 1, time 0.
  const auto signing = to_sign<ReservationAnnouncement>(3, 0, 5, 1, 0, std::nullopt, 0,
                                                        {1, ReservationState::held(5, 2)});
  EXPECT_EQ(signing, (std::vector<uint8_t>{0x03, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 0x02}));

  const uint64_t until = base::wall_now_us() + 60'000'000;
  auto won = run([](std::shared_ptr<ZuraNode> n, uint64_t u) -> rt::Task<base::Result<ReservationOutcome, bus::AdapterError>> {
    co_return co_await n->reserve_island(42, u);
  }(node, until));
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, ReservationOutcome::Won);
  auto d = receive(peer_socket);
  ASSERT_TRUE(d);
  auto opened = open_at_peer(d->first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.subprotocol_id, 0x1000);
  auto env = decode_envelope<ReservationAnnouncement>(opened->events.at(0).span());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, 3);
  EXPECT_EQ(env->reserved, 0u);
  EXPECT_EQ(env->node_id, node->node_id);
  EXPECT_EQ(env->generation, 1u);
  EXPECT_FALSE(env->ttl_secs);
  EXPECT_EQ(env->reserved_byte, 0);
  EXPECT_EQ(env->payload, (ReservationAnnouncement{42, ReservationState::held(node->node_id, until)}));
  ASSERT_EQ(env->signature.size(), 64u);
  EXPECT_EQ(node->keypair->entity_id().verify_bytes(to_sign(*env), std::span<const uint8_t, 64>(env->signature.data(), 64)),
            VerifyOutcome::Valid);
  EXPECT_EQ(opened->events.at(0).span().size(), to_sign(*env).size() + 1 + 64);  // then 0x40 and the signature
}

}  // namespace
}  // namespace zav::zura::testing
