// An operator over trust files in a temporary folder, on a clock the test
// sets (near the real time, since tokens are stamped with it), and the
// helpers that sign a device's join and renewal requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "sdk/enroll/operator.h"
#include "sdk/enroll/renewal_service.h"
#include "support/temp_dir.h"

namespace zav::sdk::testing {

inline uint64_t real_now_secs() { return base::Clock::system().wall_ns() / 1'000'000'000; }

class EnrollFixture {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(std::chrono::seconds(real_now_secs()));
  Identity root_ = Identity::from_keypair(zura::EntityKeypair::generate());
  std::shared_ptr<enroll::OperatorEnrollment> op_ = std::make_shared<enroll::OperatorEnrollment>(
      root_, dir_ / "zav-zura" / "devices.json", dir_ / "zav-zura" / "delegation-revocations.json", clock_);

  uint64_t now() const { return op_->now(); }

  static enroll::JoinRequest join_request(const zura::EntityKeypair& device, const enroll::InviteToken& invite,
                                          std::string name = "dev", std::vector<std::string> tags = {"t"}) {
    enroll::JoinRequest q;
    q.device = device.entity_id();
    q.nonce = invite.nonce;
    q.root = invite.root;
    q.name = std::move(name);
    q.tags = std::move(tags);
    q.signature = device.sign(enroll::join_challenge(q.device, q.name, q.tags, q.nonce, q.root));
    return q;
  }
  static enroll::RenewalRequest renewal_request(const zura::EntityKeypair& device, const DelegationChain& chain,
                                                uint64_t issued_at) {
    enroll::RenewalRequest r;
    r.device = device.entity_id();
    r.root = chain.root();
    r.issued_at = issued_at;
    r.chain = chain.to_bytes();
    r.signature = device.sign(enroll::renewal_challenge(r.device, r.chain, r.root, r.issued_at));
    return r;
  }
  // An enrolled device and its chain.
  DelegationChain enroll(const zura::EntityKeypair& device, uint64_t ttl = 3600) {
    auto invite = op_->invite("", 600);
    auto e = op_->approve_at(join_request(device, invite), now(), ttl, 4);
    EXPECT_TRUE(e) << e.error().to_string();
    return e->chain;
  }
};

}  // namespace zav::sdk::testing
