// Device enrollment across real loopback nodes: an operator on 127.0.0.1
// serving enrollment and renewal, devices on 127.0.0.2 and .3 that reach it
// only through the invite's rendezvous. The operator's clock is the test's.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "enroll_fixture.h"
#include "sdk/enroll/device_enrollment.h"
#include "sdk/trust/revocation_store.h"
#include "sdk_mesh_fixture.h"

namespace zav::sdk::enroll {
namespace {

using zura::EntityKeypair;
using Bytes = std::vector<uint8_t>;

class EnrollMeshTest : public sdk::testing::SdkMeshTest, protected sdk::testing::EnrollFixture {
 protected:
  void SetUp() override {
    build_nodes(3, false);
    ASSERT_EQ(nodes_.size(), 3u);
    auto enrolling = run(serve_task(handle(0), op_, true));
    ASSERT_TRUE(enrolling) << enrolling.error().to_string();
    auto renewing = run(serve_task(handle(0), op_, false));
    ASSERT_TRUE(renewing) << renewing.error().to_string();
    handles_.push_back(std::make_unique<zura::ServeHandle>(std::move(*enrolling)));
    handles_.push_back(std::make_unique<zura::ServeHandle>(std::move(*renewing)));
  }
  static rt::Task<base::Result<zura::ServeHandle, zura::ServeError>> serve_task(Zura z,
                                                                                std::shared_ptr<OperatorEnrollment> op,
                                                                                bool enrollment) {
    co_return enrollment ? z.serve_enrollment_auto(op, 3600, 4) : z.serve_renewal_auto(op, 3600, 4);
  }
  std::string rendezvous() const {
    const auto& n = nodes_[0];
    return n->socket->local_addr().to_string() + "|" + base::hex::encode(n->noise_static.public_key) + "|" +
           std::to_string(n->node_id);
  }
  std::string invite_text() { return op_->invite(rendezvous(), 600).encode(); }
  Zura device_handle(size_t i, const EntityKeypair& key) { return handle(i, Identity::from_keypair(key)); }
  base::Result<DelegationChain, JoinFlowError> join(size_t i, const EntityKeypair& key, std::string invite,
                                                    std::vector<std::string> tags = {"t"}) {
    return run(device_handle(i, key).join(std::move(invite), "device", std::move(tags)));
  }
  // The renewal service's answer to a request the test signed itself.
  JoinOutcome renew_raw(size_t i, const EntityKeypair& key, const RenewalRequest& r) {
    auto reply = run(device_handle(i, key).call_typed<Bytes>(nodes_[0]->node_id, "zav.zura.renew", r.to_bytes(), {},
                                                             Codec::Compact));
    EXPECT_TRUE(reply) << reply.error().to_string();
    auto o = JoinOutcome::from_bytes(reply ? *reply : Bytes{});
    EXPECT_TRUE(o);
    return o ? *o : JoinOutcome{};
  }
};

TEST_F(EnrollMeshTest, ADeviceJoinsKeepsItsEnrollmentAndRenews) {
  const auto key = EntityKeypair::generate();
  const std::string invite = invite_text();
  auto chain = join(1, key, invite, {"laptop", "eu"});
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ(chain->root(), root_.entity_id());
  EXPECT_EQ(chain->leaf(), key.entity_id());
  const auto rec = trust::DeviceRegistry::load(op_->registry_path())->devices.at(key.entity_id());
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"laptop", "eu"}));

  const auto file = dir_ / "device" / "enrollment.json";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE((DeviceEnrollment{Identity::from_keypair(key), *chain, rendezvous(), now()}.save(file)));
  auto kept = DeviceEnrollment::load(file);
  ASSERT_TRUE(kept && *kept);
  auto fresh = run(handle(1, (*kept)->device).renew((*kept)->rendezvous, (*kept)->chain));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_TRUE(DelegationChain::verify(*fresh, key.entity_id(), root_.entity_id(), zura::RevocationRegistry{}, 0));

  auto reused = join(2, EntityKeypair::generate(), invite);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().to_string(), "enrollment rejected (code 2): no outstanding invite matches this request");
}

TEST_F(EnrollMeshTest, RenewalWindowAndRefusalsOverTheMesh) {
  const auto key = EntityKeypair::generate();
  auto chain = join(1, key, invite_text());
  ASSERT_TRUE(chain) << chain.error().to_string();
  const uint64_t t = now();
  struct Row {
    int64_t offset;
    bool admitted;
  };
  for (const Row& row : std::vector<Row>{{-300, true}, {-301, false}, {60, true}, {61, false}}) {
    const JoinOutcome o = renew_raw(1, key, renewal_request(key, *chain, t + row.offset));
    EXPECT_EQ(o.admitted, row.admitted) << row.offset;
    if (!row.admitted) {
      EXPECT_EQ(o.code, 4) << row.offset;
    }
  }
  // A chain extended to a gateway is not renewable.
  const auto gateway = EntityKeypair::generate();
  auto link = zura::PermissionToken::delegate_with_generation(chain->tokens()[0], key, 0, gateway.entity_id(),
                                                             zura::kScopeSubscribe);
  ASSERT_TRUE(link);
  Bytes two = {2};
  for (const auto& tok : {chain->tokens()[0], *link}) {
    const auto b = tok.to_bytes();
    two.insert(two.end(), b.begin(), b.end());
  }
  EXPECT_EQ(renew_raw(1, key, renewal_request(key, *DelegationChain::from_bytes(two), t)).code, 8);
  // Revoked by the operator's tooling in another step: the next renewal is refused.
  ASSERT_TRUE(op_->revoke(key.entity_id(), t));
  const JoinOutcome revoked = renew_raw(1, key, renewal_request(key, *chain, t));
  EXPECT_FALSE(revoked.admitted);
  EXPECT_EQ(revoked.code, 8);
  auto flow = run(device_handle(1, key).renew(rendezvous(), *chain));
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().to_string(),
            "enrollment rejected (code 8): the presented grant is not renewable (revoked, expired, or wrong mesh)");
}

TEST_F(EnrollMeshTest, TwoDevicesRacingForOneInviteGetOneGrant) {
  const std::string invite = invite_text();
  const auto a = EntityKeypair::generate(), b = EntityKeypair::generate();
  auto ta = rt::spawn(rt_, device_handle(1, a).join(invite, "a", {}));
  auto tb = rt::spawn(rt_, device_handle(2, b).join(invite, "b", {}));
  auto ra = ta.wait();
  auto rb = tb.wait();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->has_value() + rb->has_value(), 1);
  const auto& loser = ra->has_value() ? *rb : *ra;
  ASSERT_FALSE(loser);
  EXPECT_EQ(loser.error().kind, JoinFlowErrorKind::Join);
  EXPECT_TRUE(loser.error().join.code == 5 || loser.error().join.code == 2) << loser.error().to_string();
}

TEST_F(EnrollMeshTest, ARevokedDeviceCannotEnrollAgain) {
  const auto key = EntityKeypair::generate();
  ASSERT_TRUE(join(1, key, invite_text()));
  ASSERT_TRUE(op_->revoke(key.entity_id(), now()));
  auto again = join(1, key, invite_text());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "enrollment rejected (code 7): enrollment denied by the operator");
}

TEST_F(EnrollMeshTest, FlowRefusalsBeforeAndAfterTheNetwork) {
  const auto key = EntityKeypair::generate();
  auto no_id = run(handle(1).join(invite_text(), "d", {}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().to_string(), "this mesh has no device identity to enroll (build it with an identity)");
  auto bad_invite = join(1, key, "zav-invite:");
  ASSERT_FALSE(bad_invite);
  EXPECT_EQ(bad_invite.error().to_string(), "invalid invite string: malformed invite token: truncated");
  auto two_parts = join(1, key, op_->invite("127.0.0.1:1|" + std::string(64, 'a'), 600).encode());
  ASSERT_FALSE(two_parts);
  EXPECT_EQ(two_parts.error().to_string(), "enrollment transport failed: malformed rendezvous locator");
  auto many = join(1, key, invite_text(), std::vector<std::string>(65, "t"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().to_string(), "enrollment rejected (code 1): malformed join request: too many tags");
  // Garbage that is still a byte array reaches the renewal function.
  auto reply = run(handle(1).call_typed<Bytes>(nodes_[0]->node_id, "zav.zura.renew", Bytes{1, 2}, {}, Codec::Compact));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(JoinOutcome::from_bytes(*reply)->message, "malformed join request: truncated");
}

}  // namespace
}  // namespace zav::sdk::enroll
