#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/hex.h"
#include "base/ed25519.h"
#include "fold_test_util.h"
#include "zura/capability/sections.h"
#include "zura/fold/capability_bridge.h"

namespace zav::zura {
namespace {

constexpr uint64_t kNow = 1'700'000'000;  // wall seconds

struct RecordingSink : AuditSink {
  std::mutex mu;
  std::vector<AuditEvent> events;
  void record(const AuditEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{std::chrono::seconds(kNow)};
  base::ClockOverride guard_{clock_};
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
  std::shared_ptr<CapabilityFold> fold_ = CapabilityFold::create(rt_, base::Duration::from_secs(3600));
  EntityKeypair node_ = EntityKeypair::generate();
  EntityKeypair org_ = EntityKeypair::generate();

  CapabilityAnnouncement announcement(CapabilitySet caps = {}, uint64_t version = 1) {
    CapabilityAnnouncement a;
    a.node_id = node_.node_id();
    a.entity_id = node_.entity_id();
    a.version = version;
    a.timestamp_ns = 1'999;
    a.ttl_secs = 30;
    a.capabilities = std::move(caps);
    return a;
  }
  org::OrgId org_id() const { return org::OrgId{org_.entity_id().bytes()}; }
  org::OrgMembershipCert cert(uint64_t nb, uint64_t na, uint32_t gen, const EntityKeypair& signer) {
    org::OrgMembershipCert c;
    c.org_id = org_id();
    c.member = node_.entity_id();
    c.not_before = nb;
    c.not_after = na;
    c.member_generation = gen;
    c.nonce = 77;
    auto sig = signer.sign(c.signing_input());
    std::copy(sig.begin(), sig.end(), c.signature.begin());
    return c;
  }
};

TEST_F(BridgeTest, OwnerCertificateChecks) {
  org::OrgRevocationState floors({{org::FloorKey{org_id(), node_.entity_id()}, 4}});
  struct Case {
    const char* name;
    uint64_t nb, na;
    uint32_t gen;
    bool verified;
    bool good_signer;
    bool want;
  };
  const Case cases[] = {
      {"plain", kNow - 10, kNow + 10, 4, true, true, true},
      {"exactly 730 days", kNow, kNow + kMaxCertWindowSecs, 4, true, true, true},
      {"one second longer", kNow, kNow + kMaxCertWindowSecs + 1, 4, true, true, false},
      {"now == not_after", kNow - 10, kNow, 4, true, true, false},
      {"reversed window", kNow + 10, kNow - 10, 4, true, true, false},
      {"unverified announcement", kNow - 10, kNow + 10, 4, false, true, false},
      {"signed by another key", kNow - 10, kNow + 10, 4, true, false, false},
      {"below the floor", kNow - 10, kNow + 10, 3, true, true, false},
  };
  for (const auto& c : cases) {
    auto a = announcement();
    a.owner_cert = cert(c.nb, c.na, c.gen, c.good_signer ? org_ : node_);
    auto owner = verify_announced_owner_cert(a, c.verified, &floors);
    EXPECT_EQ(owner.has_value(), c.want) << c.name;
    if (owner) {
      EXPECT_EQ(owner->generation, c.gen);
      EXPECT_EQ(owner->org, org_.entity_id().bytes());
    }
  }
  // No snapshot: the floor is not checked.
  auto a = announcement();
  a.owner_cert = cert(kNow - 10, kNow + 10, 3, org_);
  EXPECT_TRUE(verify_announced_owner_cert(a, true, nullptr));
}

TEST_F(BridgeTest, TranslationMapping) {
  HardwareCapabilities hw;
  hw.gpu = GpuInfo{GpuVendor::Nvidia, "x", 24};
  auto caps = CapabilitySet{}.add_tag("b").with_metadata("k", "v").with_hardware(hw);
  caps.tags.insert(*Tag::parse("scope:region:eu-west"));
  auto env = translate_announcement(announcement(caps, 0), std::nullopt);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->generation, 1u);
  EXPECT_EQ(env->timestamp_us, 1u);
  EXPECT_EQ(env->ttl_secs, 30u);
  EXPECT_EQ(env->signature, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(env->payload.region, "eu-west");
  EXPECT_EQ(env->payload.metadata.at("k"), "v");
  ASSERT_TRUE(env->payload.hardware);
  EXPECT_EQ(*env->payload.hardware, (HardwareSummary{"nvidia", 1, std::nullopt, 24}));

  HardwareCapabilities mem;
  mem.memory_gb = 64;
  EXPECT_EQ(hardware_summary_of(CapabilitySet{}.with_hardware(mem)), (HardwareSummary{{}, 0, 64, {}}));
  EXPECT_EQ(hardware_summary_of(CapabilitySet{}), std::nullopt);
  auto bare = CapabilitySet{};
  bare.tags.insert(*Tag::parse("scope:region:"));
  EXPECT_EQ(translate_announcement(announcement(bare), {})->payload.region, "");
}

TEST_F(BridgeTest, RefusesAnAnnouncementForAnotherNodesId) {
  auto a = announcement();
  a.node_id = 12345;
  auto env = translate_announcement(a, std::nullopt);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().to_string(), "announcement node_id 12345 does not match its entity node_id " +
                                         std::to_string(node_.node_id()));
  EXPECT_FALSE(project_announcement(*fold_, a, true, nullptr));
  EXPECT_EQ(fold_->stats().get(kLive), 0u);
}

TEST_F(BridgeTest, ASyntheticAnnouncementKeepsTheNodeIdItNames) {
  auto a = announcement(CapabilitySet{}.add_tag("gpu"), 3);
  a.node_id = 12345;
  auto env = synthetic_announcement_envelope(a);
  EXPECT_EQ(env.node_id, 12345u);
  EXPECT_EQ(env.generation, 3u);
  EXPECT_EQ(env.payload.tags, std::vector<std::string>{"gpu"});
  EXPECT_FALSE(env.payload.owner);
  ASSERT_TRUE(fold_->apply(std::move(env)));
  EXPECT_EQ(find_nodes_matching(*fold_, CapabilityFilter{}), std::vector<uint64_t>{12345});
}

TEST_F(BridgeTest, FloorRaisedAfterApplyRetractsWithOneAuditEvent) {
  auto sink = std::make_shared<RecordingSink>();
  fold_->set_audit_sink(sink);
  // Floors come from a state file; reopening it while the store lives
  // raises them in place and tells the subscribers.
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zav-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const auto state = std::filesystem::canonical(dir) / "revocation-state.json";
  const auto write_floor = [&](uint32_t floor) {
    std::ofstream(state, std::ios::trunc) << "{\"version\":1,\"floors\":[{\"org\":\"" << org_id().to_string()
                                          << "\",\"member\":\"" << base::hex::encode(node_.entity_id().bytes())
                                          << "\",\"floor\":" << floor << "}]}";
  };
  write_floor(2);
  auto store = org::OrgRevocationStore::open_existing(state);
  ASSERT_TRUE(store) << store.error().message;
  auto a = announcement();
  a.owner_cert = cert(kNow - 10, kNow + 10, 2, org_);
  ASSERT_EQ(*project_announcement(*fold_, a, true, store->get()), ApplyOutcome::Inserted);
  {
    auto r = fold_->read_state();
    ASSERT_TRUE(r->entries.begin()->second.payload.owner);
  }
  const uint64_t before = fold_->change_counter();
  EXPECT_EQ(retract_floored_ownership(*fold_, org_id(), node_.entity_id(), 2), 0u);
  EXPECT_EQ(fold_->change_counter(), before);
  auto subscription = (*store)->subscribe_floors_raised([&](const org::RaisedFloors& raised) {
    for (const auto& r : raised) retract_floored_ownership(*fold_, r.org, r.member, r.floor);
  });
  write_floor(3);
  ASSERT_TRUE(org::OrgRevocationStore::open_existing(state));
  EXPECT_EQ(fold_->change_counter(), before + 1);
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.code, 5u);
  EXPECT_EQ(e.reason, "ownership-retracted");
  EXPECT_EQ(e.subject, fmt::format("node:{:#x}", node_.node_id()));
  EXPECT_EQ(*e.detail, "ownership retracted under org " + base::hex::encode(org_.entity_id().bytes()) +
                           " at floor 3 (1 entries)");
  auto r = fold_->read_state();
  EXPECT_FALSE(r->entries.begin()->second.payload.owner);
  std::filesystem::remove_all(dir);
}

TEST_F(BridgeTest, SynthesisCache) {
  auto cache = CapabilitySetCache::with_capacity();
  EXPECT_EQ(synthesize_capability_set_if_known(*fold_, 5), std::nullopt);
  auto empty = cache->get_or_synthesize(*fold_, 5);
  EXPECT_TRUE(empty->tags.empty());
  auto m0 = test::membership({"a", "software.x=1"});
  m0.metadata["k"] = "0";
  auto m1 = test::membership({"b"}, 1);
  ASSERT_TRUE(fold_->apply(test::envelope<CapabilityMembership>(1, 5, 1, m0)));
  ASSERT_TRUE(fold_->apply(test::envelope<CapabilityMembership>(1, 5, 1, m1)));
  auto s1 = cache->get_or_synthesize(*fold_, 5);
  EXPECT_NE(s1, empty);
  EXPECT_EQ(s1->tags.size(), 3u);
  EXPECT_EQ(s1->metadata.at("k"), "0");
  EXPECT_EQ(cache->get_or_synthesize(*fold_, 5), s1);  // no change: the same shared set
  fold_->signal_changed();
  EXPECT_NE(cache->get_or_synthesize(*fold_, 5), s1);
  for (uint64_t n = 100; n < 100 + CapabilitySetCache::kCapacity + 1; ++n) (void)cache->get_or_synthesize(*fold_, n);
  EXPECT_EQ(cache->len(), CapabilitySetCache::kCapacity);
}

TEST_F(BridgeTest, FindNodesAndAdmission) {
  auto put = [&](uint64_t node, CapabilityMembership m) {
    ASSERT_TRUE(fold_->apply(test::envelope<CapabilityMembership>(1, node, 1, std::move(m))));
  };
  auto gpu = test::membership({"software.model.0.id=a", "zrpc:svc"});
  gpu.hardware = HardwareSummary{"nvidia", 1, 32, 24};
  put(30, gpu);
  put(30, test::membership({"software.model.0.id=a"}, 1));  // second matching entry
  put(10, test::membership({"software.model.0.id=b", "zrpc:svc"}));
  auto locked = test::membership({"zrpc:svc"});
  locked.allowed_nodes = {77};
  put(20, locked);
  auto caller = test::membership({"subnet:000102030405060708090A0B0C0D0E0F",
                                  "group:" + std::string(64, 'a')});
  put(77, caller);
  auto sub_locked = test::membership({"zrpc:svc"});
  behavior::SubnetId sn;
  for (int i = 0; i < 16; ++i) sn.bytes[i] = static_cast<uint8_t>(i);
  sub_locked.allowed_subnets = {sn};
  put(21, sub_locked);
  auto split = test::membership({"zrpc:svc"});
  put(22, split);
  auto other = test::membership({}, 1);
  other.allowed_nodes = {5};
  put(22, other);

  CapabilityFilter f;
  f.require_models = {"a", "b"};
  EXPECT_EQ(find_nodes_matching(*fold_, f), (std::vector<uint64_t>{10, 30}));
  f.min_memory_gb = 1;
  EXPECT_EQ(find_nodes_matching(*fold_, f), (std::vector<uint64_t>{30}));
  CapabilityFilter ctx;
  ctx.min_context_length = 1;
  EXPECT_EQ(find_nodes_matching(*fold_, ctx).size(), 6u);
  EXPECT_EQ(find_nodes_matching(*fold_, CapabilityFilter{}).size(), 6u);

  EXPECT_TRUE(has_local_capability(*fold_, 20, "zrpc:svc"));
  EXPECT_FALSE(has_local_capability(*fold_, 20, "zrpc:sv"));
  EXPECT_EQ(may_execute_batch(*fold_, {10, 20, 21, 22, 99}, "zrpc:svc", 77),
            (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(may_execute_batch(*fold_, {10, 20}, "zrpc:svc", 12345), (std::vector<bool>{true, false}));
  EXPECT_TRUE(may_execute_batch(*fold_, {}, "zrpc:svc", 77).empty());
}

}  // namespace
}  // namespace zav::zura
