// A node adopting an authority directory: at construction (with owner
// certificate emission), while running from any thread (which re-announces),
// the installation rules, the certificate an announcement may carry, and a
// raised floor retracting a peer's ownership in the capability fold.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "node_fixture.h"
#include "org_authority_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/org.h"

namespace zav::zura::testing {
namespace {

using AK = org::OrgAuthorityErrorKind;

rt::Task<ZuraNode::AnnounceResult> announce(std::shared_ptr<ZuraNode> n) {
  co_return co_await n->announce_capabilities(CapabilitySet{}.add_tag("gpu"));
}

EntityKeypair clone(const EntityKeypair& k) { return EntityKeypair::from_bytes(k.secret_bytes().span()); }

class OrgAuthorityTest : public NodeTest {
 protected:
  // The directory of `org` for the node of `k`, certificate generation `gen`.
  std::filesystem::path adopt_dir(const std::string& name, const base::Ed25519Keypair& org, const EntityKeypair& k,
                                  uint32_t gen = 7, const std::vector<org::RaisedFloor>& floors = {},
                                  uint64_t skew = 0) {
    return dirs_.provision(name, signed_cert(org, k.entity_id(), gen, unix_now() - 60, unix_now() + 86400), floors,
                           skew);
  }
  static std::shared_ptr<const NodeAuthority> open(const std::filesystem::path& dir, const EntityKeypair& k) {
    auto a = NodeAuthority::open(dir, k.entity_id());
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : nullptr;
  }

  AuthorityDirs dirs_;
  base::Ed25519Keypair org_x_ = org_keypair(0x61), org_y_ = org_keypair(0x62);
};

TEST_F(OrgAuthorityTest, ConstructionAdoptsTheDirectoryAndSwitchesEmissionOn) {
  auto k = EntityKeypair::generate();
  auto cfg = loopback_config();
  cfg.node_authority_dir = adopt_dir("node", org_x_, k);
  cfg.emit_owner_cert = true;
  auto node = build(cfg, clone(k));
  ASSERT_TRUE(node);
  auto installed = node->org->node_authority.load();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->config().owner_org, org_id_of(org_x_));
  EXPECT_EQ(node->org->org_revocation_store.load(), installed->revocation_store());
  EXPECT_EQ(node->org->authority_generation.load(), 1u);
  EXPECT_EQ(node->org->authority_epoch.counter(), 2u);
  EXPECT_EQ(node->owner_cert_for_emission_at(unix_now()), installed->config().owner_cert);

  struct Row {
    const char* what;
    std::function<void(ZuraNodeConfig&)> change;
    std::string text;
  };
  const auto other = EntityKeypair::generate();
  const auto foreign = adopt_dir("foreign", org_x_, other);
  auto colliding = loopback_config();
  const auto commitment = org::canonical_sensing_commitment(org_id_of(org_x_));
  const std::vector<Row> rows = {
      {"another node's certificate", [&](ZuraNodeConfig& c) { c.node_authority_dir = foreign; },
       "fatal error: node authority startup refusal: owner certificate names " +
           other.entity_id().to_string() + ", but this node is " + k.entity_id().to_string()},
      {"sensing root of the org",
       [&](ZuraNodeConfig& c) {
         c.node_authority_dir = cfg.node_authority_dir;
         c.sensing_owner_root = commitment;
       },
       "fatal error: node authority install: explicit sensing fleet root collides with the canonical sensing "
       "commitment for org " +
           org_id_of(org_x_).to_string() +
           "; installing this authority would let legacy sensing registrations coalesce with organization rows "
           "on a shared interest key \u2014 refusing (clear or reconfigure sensing_owner_root before adopting this "
           "org)"},
  };
  for (const auto& row : rows) {
    auto c = loopback_config();
    row.change(c);
    auto r = try_build(c, clone(k));
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().to_string(), row.text) << row.what;
  }
}

TEST_F(OrgAuthorityTest, InstallationRulesAndTheCertificateAnnouncementsCarry) {
  auto k = EntityKeypair::generate();
  auto node = build(loopback_config(), clone(k));
  ASSERT_TRUE(node);
  auto& o = *node->org;
  auto emission = node->set_owner_cert_emission();
  ASSERT_FALSE(emission);
  EXPECT_EQ(emission.error().kind, AK::EmissionWithoutAuthority);

  const auto member = k.entity_id();
  const auto dir = adopt_dir("x", org_x_, k, 7, {{org_id_of(org_x_), EntityKeypair::generate().entity_id(), 3}});
  auto first = open(dir, k);
  ASSERT_TRUE(node->install_node_authority_inner(first));
  EXPECT_EQ(o.authority_epoch.counter(), 2u);
  EXPECT_EQ(o.authority_generation.load(), 1u);
  // Emission is off: nothing to carry yet.
  EXPECT_FALSE(node->owner_cert_for_emission_at(unix_now()));
  ASSERT_TRUE(node->set_owner_cert_emission());
  EXPECT_EQ(node->owner_cert_for_emission_at(unix_now()), first->config().owner_cert);
  EXPECT_FALSE(node->owner_cert_for_emission_at(unix_now() + 2 * 86400)) << "past its window";

  // The installed handle again changes nothing.
  ASSERT_TRUE(node->install_node_authority_inner(first));
  EXPECT_EQ(o.authority_epoch.counter(), 2u);
  EXPECT_EQ(o.authority_generation.load(), 1u);

  // Another org is refused, naming the installed org first.
  auto foreign = open(adopt_dir("y", org_y_, k), k);
  auto refused = node->install_node_authority_inner(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AK::AlreadyOwned);
  EXPECT_EQ(refused.error().message.rfind("node already owned by org " + org_id_of(org_x_).to_string() +
                                              "; refusing adoption by " + org_id_of(org_y_).to_string(),
                                          0),
            0u);
  EXPECT_EQ(o.node_authority.load(), first);

  // A directory of the same org whose floors are lower is refused; the
  // same directory opened afresh (a new handle) replaces the authority.
  auto lower = open(adopt_dir("x-lower", org_x_, k), k);
  auto lowered = node->install_node_authority_inner(lower);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().kind, AK::Revocation);
  EXPECT_EQ(lowered.error().message, org::revocation_would_lower(lower->revocation_store()->path()).message);
  auto again = open(dir, k);
  ASSERT_TRUE(node->install_node_authority_inner(again));
  EXPECT_EQ(o.node_authority.load(), again);
  EXPECT_EQ(o.authority_epoch.counter(), 3u);
  EXPECT_EQ(o.authority_generation.load(), 2u);

  // A floor raised above the certificate's generation drops it from
  // announcements; so does a skew above 300 s.
  AuthorityDirs::write_floors(dir, {{org_id_of(org_x_), member, 8}});
  ASSERT_TRUE(org::OrgRevocationStore::open_existing(dir / "revocation-state.json"));
  EXPECT_FALSE(node->owner_cert_for_emission_at(unix_now()));
  EXPECT_EQ(o.authority_epoch.counter(), 4u) << "the raise advanced the epoch";
  auto skewed = open(adopt_dir("skewed", org_x_, k, 9, {}, 300), k);
  ASSERT_TRUE(skewed);
  auto over = skewed->config();
  over.verification_skew_secs = 301;
  NodeAuthority too_skewed(skewed->revocation_store(), over, {});
  EXPECT_TRUE(node->owner_cert_under(*skewed, unix_now()));
  EXPECT_FALSE(node->owner_cert_under(too_skewed, unix_now()));
}

TEST_F(OrgAuthorityTest, AnExhaustedEpochRetiresTheRoutingRowsOnce) {
  auto k = EntityKeypair::generate();
  auto node = build(loopback_config(), clone(k));
  ASSERT_TRUE(node);
  auto& o = *node->org;
  o.authority_epoch.set_for_test(std::numeric_limits<uint64_t>::max(), false);
  const auto dir = adopt_dir("x", org_x_, k);
  ASSERT_TRUE(node->install_node_authority_inner(open(dir, k)));
  EXPECT_TRUE(o.authority_epoch.terminal());
  EXPECT_TRUE(o.org_routing->retired());
  const uint64_t invalidations = o.org_routing->invalidations();
  ASSERT_TRUE(node->install_node_authority_inner(open(dir, k)));
  EXPECT_EQ(o.org_routing->invalidations(), invalidations);
}

// Installing from a thread outside the runtime (as a host binding does)
// still re-announces, on the node's own runtime.
TEST_F(OrgAuthorityTest, AnInstallFromAPlainThreadReannounces) {
  auto k = EntityKeypair::generate();
  auto node = build(loopback_config(), clone(k));
  ASSERT_TRUE(node);
  start_arc(node);
  const auto dir = adopt_dir("x", org_x_, k);
  // Emission on ahead of the installation: only an announcement made
  // after it can carry the certificate.
  node->org->org_counters->owner_cert_emission.store(true);
  std::shared_ptr<const NodeAuthority> installed;
  std::thread host([&] {
    auto a = NodeAuthority::open(dir, k.entity_id());
    if (a && node->install_node_authority_inner(*a)) installed = *a;
  });
  host.join();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(eventually(
      [&] {
        auto emission = node->announcements->local_emission.load();
        return emission && emission->announcement->owner_cert == installed->config().owner_cert;
      },
      std::chrono::seconds(30)));
  shutdown(node);
}

// B announces its owner certificate to A; A's own revocation file then
// raises B's floor, and A's fold no longer counts B as owned.
TEST_F(OrgAuthorityTest, ARaisedFloorRetractsAPeersOwnershipInTheFold) {
  auto ka = EntityKeypair::generate();
  auto kb = EntityKeypair::generate();
  auto ca = config_at(1);
  ca.node_authority_dir = adopt_dir("a", org_x_, ka);
  auto cb = config_at(2);
  cb.node_authority_dir = adopt_dir("b", org_y_, kb, 7);
  cb.emit_owner_cert = true;
  auto a = build(ca, clone(ka));
  auto b = build(cb, clone(kb));
  ASSERT_TRUE(a && b);
  connect_pair(a, b);
  start_arc(a);
  start_arc(b);
  auto owner_at_a = [&]() -> std::optional<ProjectedOwner> {
    auto r = a->folds->capability_fold->read_state();
    auto it = r->by_publisher.find(b->node_id);
    if (it == r->by_publisher.end()) return std::nullopt;
    for (const auto& key : it->second) {
      auto e = r->entries.find(key);
      if (e != r->entries.end() && e->second.payload.owner) return e->second.payload.owner;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(run(announce(b)));
  ASSERT_TRUE(eventually([&] { return owner_at_a().has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(owner_at_a()->org, org_id_of(org_y_).bytes);
  EXPECT_EQ(owner_at_a()->generation, 7u);

  const uint64_t epoch = a->org->authority_epoch.counter();
  AuthorityDirs::write_floors(*ca.node_authority_dir, {{org_id_of(org_y_), kb.entity_id(), 8}});
  ASSERT_TRUE(org::OrgRevocationStore::open_existing(*ca.node_authority_dir / "revocation-state.json"));
  EXPECT_FALSE(owner_at_a());
  EXPECT_EQ(a->org->authority_epoch.counter(), epoch + 1);
  // The scoped store has the floor for whatever record of B arrives later.
  EXPECT_EQ(a->org->scoped_discovery->noted_floor(org_id_of(org_y_), kb.entity_id()), 8u);
  shutdown(a);
  shutdown(b);
}

}  // namespace
}  // namespace zav::zura::testing
