// Operator approval, revocation and the renewal function on real trust
// files, without a network.
#include <gtest/gtest.h>

#include <thread>

#include "base/hex.h"
#include "base/json_reader.h"
#include "enroll_fixture.h"
#include "trust_util.h"

namespace zav::sdk::enroll {
namespace {

using zura::EntityKeypair;

struct Outcome {
  uint16_t code = 0;
  std::string message;
};
Outcome outcome_of(const std::vector<uint8_t>& bytes) {
  auto o = JoinOutcome::from_bytes(bytes);
  EXPECT_TRUE(o);
  if (!o) return {};
  return o->admitted ? Outcome{0, "admitted"} : Outcome{o->code, o->message};
}

class OperatorTest : public ::testing::Test, protected sdk::testing::EnrollFixture {
 protected:
  Outcome approve(const JoinRequest& q, uint64_t ttl = 3600) {
    auto e = op_->approve_at(q, now(), ttl, 4);
    return e ? Outcome{0, "admitted"} : Outcome{e.error().code(), e.error().to_string()};
  }
  Outcome renew(const EntityKeypair& device, const DelegationChain& chain, uint64_t issued_at) {
    return outcome_of(handle_renewal_request(*op_, renewal_request(device, chain, issued_at).to_bytes(), 3600, 4));
  }
};

TEST_F(OperatorTest, ApprovalRecordsTheDeviceAndRetiresTheInvite) {
  const auto device = EntityKeypair::generate();
  const InviteToken invite = op_->invite("rv", 600);
  EXPECT_EQ(invite.expires_at, now() + 600);
  EXPECT_EQ(op_->pending_invites(now()).size(), 1u);
  auto e = op_->approve_at(join_request(device, invite, "phone", {"a", "b"}), now(), 3600, 2);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->chain.tokens()[0].delegation_depth(), 2);
  EXPECT_TRUE(DelegationChain::verify(e->chain, device.entity_id(), root_.entity_id(), zura::RevocationRegistry{}, 0));
  auto reg = trust::DeviceRegistry::load(op_->registry_path());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->devices.at(device.entity_id()),
            (trust::DeviceRecord{std::nullopt, "phone", {"a", "b"}, device.entity_id(), now()}));
  EXPECT_TRUE(op_->pending_invites(now()).empty());
  const Outcome again = approve(join_request(device, invite));
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.message, "no outstanding invite matches this request");
}

TEST_F(OperatorTest, RefusalsAndTheirCodes) {
  const auto device = EntityKeypair::generate();
  struct Row {
    const char* what;
    std::function<JoinRequest(const InviteToken&)> request;
    uint16_t code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"another root", [&](const InviteToken& i) {
         InviteToken other = i;
         other.root = EntityKeypair::generate().entity_id();
         return join_request(device, other);
       }, 4, "invite/request targets a different mesh root"},
      {"a forged signature", [&](const InviteToken& i) {
         JoinRequest q = join_request(device, i);
         q.name = "changed";
         return q;
       }, 4, "join request signature invalid: the device does not hold the presented key"},
      {"an unknown nonce", [&](const InviteToken& i) {
         InviteToken other = i;
         other.nonce[0] ^= 1;
         return join_request(device, other);
       }, 2, "no outstanding invite matches this request"},
  };
  for (const auto& row : rows) {
    const InviteToken invite = op_->invite("", 600);
    const Outcome o = approve(row.request(invite));
    EXPECT_EQ(o.code, row.code) << row.what;
    EXPECT_EQ(o.message, row.message) << row.what;
    EXPECT_EQ(approve(join_request(device, invite)).code, 0) << row.what << ": the invite stays redeemable";
  }
  // An invite whose expiry is now is gone before the lookup.
  const InviteToken expiring = op_->invite("", 0);
  EXPECT_EQ(approve(join_request(EntityKeypair::generate(), expiring)).code, 2);
  // A grant the token layer refuses spends the invite.
  const InviteToken once = op_->invite("", 600);
  const auto d2 = EntityKeypair::generate();
  const Outcome zero = approve(join_request(d2, once), 0);
  EXPECT_EQ(zero.code, 6);
  EXPECT_EQ(zero.message, "token TTL must be > 0 seconds");
  EXPECT_EQ(approve(join_request(d2, once)).message, "invite already used (single-use)");
  EXPECT_EQ(approve(join_request(d2, once)).code, 5);

  const Outcome garbage = outcome_of(op_->handle_join_request(std::vector<uint8_t>{1, 2}, 60, 4));
  EXPECT_EQ(garbage.code, 1);
  EXPECT_EQ(garbage.message, "malformed join request: truncated");
}

TEST_F(OperatorTest, TwoConcurrentApprovalsOfOneInviteGiveOneSuccess) {
  for (int round = 0; round < 8; ++round) {
    const InviteToken invite = op_->invite("", 600);
    const auto a = EntityKeypair::generate(), b = EntityKeypair::generate();
    Outcome ra, rb;
    std::thread ta([&] { ra = approve(join_request(a, invite)); });
    std::thread tb([&] { rb = approve(join_request(b, invite)); });
    ta.join();
    tb.join();
    EXPECT_EQ((ra.code == 0) + (rb.code == 0), 1) << ra.message << " / " << rb.message;
    const Outcome& loser = ra.code == 0 ? rb : ra;
    EXPECT_TRUE(loser.code == 5 || loser.code == 2) << loser.message;
  }
}

// A revoked device does not get a fresh chain by enrolling again, even
// after its record was forgotten: its floor still marks it.
TEST_F(OperatorTest, ARevokedDeviceIsDeniedReenrollment) {
  const auto device = EntityKeypair::generate();
  (void)enroll(device);
  clock_->advance(base::Duration::from_secs(5));
  ASSERT_TRUE(op_->revoke(device.entity_id(), now()));
  EXPECT_EQ(trust::RevocationStore::load(op_->revocation_path())->floors.at(device.entity_id()), 1u);
  EXPECT_EQ(trust::DeviceRegistry::load(op_->registry_path())->devices.at(device.entity_id()).revoked_at, now());
  const Outcome denied = approve(join_request(device, op_->invite("", 600)));
  EXPECT_EQ(denied.code, 7);
  EXPECT_EQ(denied.message, "enrollment denied by the operator");
  ASSERT_TRUE(*op_->forget(device.entity_id()));
  EXPECT_EQ(approve(join_request(device, op_->invite("", 600))).code, 7);
  EXPECT_EQ(op_->pending_invites(now()).size(), 2u) << "denied invites stay outstanding";

  // The carry-forward itself, which approval still applies.
  auto carried = op_->carry_forward_revocation({std::nullopt, "n", {}, device.entity_id(), 77});
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->revoked_at, 77u);
  ASSERT_TRUE(trust::DeviceRegistry::record(op_->registry_path(), {40, "n", {}, device.entity_id(), 1}));
  EXPECT_EQ(op_->carry_forward_revocation({std::nullopt, "n", {}, device.entity_id(), 77})->revoked_at, 40u);
  // Revoking again keeps a higher floor and replaces the stamp; a device
  // without a record still gets its floor.
  ASSERT_TRUE(trust::RevocationStore::revoke_below(op_->revocation_path(), device.entity_id(), 3));
  ASSERT_TRUE(op_->revoke(device.entity_id(), 99));
  EXPECT_EQ(trust::RevocationStore::load(op_->revocation_path())->floors.at(device.entity_id()), 3u);
  EXPECT_EQ(trust::DeviceRegistry::load(op_->registry_path())->devices.at(device.entity_id()).revoked_at, 99u);
  const auto stranger = EntityKeypair::generate().entity_id();
  ASSERT_TRUE(op_->revoke(stranger, 5));
  EXPECT_EQ(trust::RevocationStore::load(op_->revocation_path())->floors.at(stranger), 1u);
}

TEST_F(OperatorTest, RenewalWindowAndRefusals) {
  const auto device = EntityKeypair::generate();
  const DelegationChain chain = enroll(device);
  const uint64_t t = now();
  struct Row {
    int64_t offset;
    uint16_t code;
  };
  for (const Row& row : std::vector<Row>{{-300, 0}, {-301, 4}, {60, 0}, {61, 4}}) {
    const Outcome o = renew(device, chain, t + row.offset);
    EXPECT_EQ(o.code, row.code) << row.offset;
    if (row.code == 4) {
      EXPECT_EQ(o.message, "renewal request is stale or future-dated; retry with a fresh request");
    }
  }
  // The inventory entry now carries the renewal time and keeps name and tags.
  clock_->advance(base::Duration::from_secs(7));
  ASSERT_EQ(renew(device, chain, now()).code, 0);
  const auto rec = trust::DeviceRegistry::load(op_->registry_path())->devices.at(device.entity_id());
  EXPECT_EQ(rec.enrolled_at, now());
  EXPECT_EQ(rec.name, "dev");
  EXPECT_EQ(rec.tags, std::vector<std::string>{"t"});

  // Two links: the device extended its grant to a gateway.
  const auto gateway = EntityKeypair::generate();
  auto link = zura::PermissionToken::delegate_with_generation(chain.tokens()[0], device, 0, gateway.entity_id(),
                                                             zura::kScopeSubscribe | zura::kScopeDelegate);
  ASSERT_TRUE(link);
  std::vector<uint8_t> two = {2};
  for (const auto& tok : {chain.tokens()[0], *link}) {
    const auto b = tok.to_bytes();
    two.insert(two.end(), b.begin(), b.end());
  }
  EXPECT_EQ(renew(device, *DelegationChain::from_bytes(two), now()).code, 8);

  RenewalRequest broken = renewal_request(device, chain, now());
  broken.chain = {1, 2, 3};
  broken.signature = device.sign(renewal_challenge(broken.device, broken.chain, broken.root, broken.issued_at));
  EXPECT_EQ(outcome_of(handle_renewal_request(*op_, broken.to_bytes(), 60, 4)).message, "malformed join request: chain");
  EXPECT_EQ(outcome_of(handle_renewal_request(*op_, std::vector<uint8_t>{1}, 60, 4)).message,
            "malformed join request: truncated");

  // Another operator's root, a stranger, a revoked device, a forgotten one.
  auto other = std::make_shared<OperatorEnrollment>(Identity::from_keypair(EntityKeypair::generate()),
                                                    op_->registry_path(), op_->revocation_path(), clock_);
  const Outcome wrong = outcome_of(handle_renewal_request(*other, renewal_request(device, chain, now()).to_bytes(), 60, 4));
  EXPECT_EQ(wrong.code, 4);
  EXPECT_EQ(wrong.message, "invite/request targets a different mesh root");
  EXPECT_EQ(renew(EntityKeypair::generate(), chain, now()).code, 8);
  ASSERT_TRUE(op_->revoke(device.entity_id(), now()));
  const Outcome revoked = renew(device, chain, now());
  EXPECT_EQ(revoked.code, 8);
  EXPECT_EQ(revoked.message, "the presented grant is not renewable (revoked, expired, or wrong mesh)");
}

TEST_F(OperatorTest, AChainThatExpiredASecondAgoIsNotRenewable) {
  const auto device = EntityKeypair::generate();
  base::ManualClock tokens{std::chrono::seconds(now() - 3601)};
  DelegationChain chain = [&] {
    base::ClockOverride at_issue(tokens);
    auto c = DelegationChain::derive_device(root_, device.entity_id(), 3600, 4);
    return *c;
  }();
  ASSERT_TRUE(trust::DeviceRegistry::record(op_->registry_path(), {std::nullopt, "d", {}, device.entity_id(), 1}));
  base::ManualClock at_now{std::chrono::seconds(now())};
  base::ClockOverride verify_now(at_now);
  EXPECT_EQ(renew(device, chain, now()).code, 8);
  EXPECT_TRUE(JoinOutcome::admit(chain.to_bytes()).into_chain(device.entity_id(), root_.entity_id()))
      << "the device side allows 60 s of skew";
}

// Requests signed by an independent Ed25519 implementation are approved
// and renewed.
TEST_F(OperatorTest, RequestsSignedByTheOracleAreAccepted) {
  const std::string node = sdk::testing::node_binary();
  if (node.empty()) GTEST_SKIP() << "node is not installed: the cross-check is skipped";
  ASSERT_TRUE(std::filesystem::exists(sdk::testing::oracle_packages() / "node_modules")) << "run scripts/bootstrap";
  const std::vector<uint8_t> seed(32, 0x5c);
  const auto device = EntityKeypair::from_bytes(std::span<const uint8_t, 32>(seed.data(), 32));
  const InviteToken invite = op_->invite("", 600);
  const auto oracle = [&](const std::string& chain_hex, uint64_t issued_at) {
    const std::string out = sdk::testing::run_enroll_oracle(
        node, "{\"seed\":\"" + base::hex::encode(seed) + "\",\"name\":\"phone\",\"tags\":[\"x\",\"\"],\"nonce\":\"" +
                  base::hex::encode(invite.nonce) + "\",\"root\":\"" + base::hex::encode(invite.root.bytes()) +
                  "\",\"chain\":\"" + chain_hex + "\",\"issued_at\":\"" + std::to_string(issued_at) + "\"}");
    auto v = base::json::parse(out);
    EXPECT_TRUE(v) << out;
    return v ? *v : base::json::Value();
  };
  const auto bytes_of = [](const base::json::Value& v, const char* k) { return *base::hex::decode(*v.find(k)->as_string()); };
  const auto join = oracle("", 0);
  JoinRequest q;
  q.device = device.entity_id();
  q.nonce = invite.nonce;
  q.root = invite.root;
  q.name = "phone";
  q.tags = {"x", ""};
  EXPECT_EQ(join_challenge(q.device, q.name, q.tags, q.nonce, q.root), bytes_of(join, "join"));
  const auto sig = bytes_of(join, "join_sig");
  std::copy(sig.begin(), sig.end(), q.signature.begin());
  auto outcome = outcome_of(op_->handle_join_request(q.to_bytes(), 3600, 4));
  ASSERT_EQ(outcome.code, 0) << outcome.message;

  auto e = trust::DeviceRegistry::load(op_->registry_path());
  ASSERT_TRUE(e && e->devices.contains(device.entity_id()));
  const DelegationChain chain = *DelegationChain::derive_device(root_, device.entity_id(), 3600, 4);
  const auto renewal = oracle(base::hex::encode(chain.to_bytes()), now());
  RenewalRequest r;
  r.device = device.entity_id();
  r.root = root_.entity_id();
  r.issued_at = now();
  r.chain = chain.to_bytes();
  EXPECT_EQ(renewal_challenge(r.device, r.chain, r.root, r.issued_at), bytes_of(renewal, "renewal"));
  const auto rsig = bytes_of(renewal, "renewal_sig");
  std::copy(rsig.begin(), rsig.end(), r.signature.begin());
  EXPECT_EQ(outcome_of(handle_renewal_request(*op_, r.to_bytes(), 3600, 4)).code, 0);
}

}  // namespace
}  // namespace zav::sdk::enroll
