// The engine's smaller operations on their own: event and billing building,
// pruning, claim release, publication without a record, the route check and
// the stored-amount reader.
#include "engine_fixture.h"
#include "payments/billing/billing_log.h"
#include "payments/store/json_store.h"
#include "base/hex.h"
#include "payments/idempotency.h"
#include <limits>

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

QuoteRecord finished_record(uint64_t expires, std::string payload_hash = "h") {
  QuoteRecord r;
  r.payload_hash = std::move(payload_hash);
  r.expires_at_ns = expires;
  r.billing = BillingEvent{};
  r.billing_published = true;
  r.redeemed = true;
  return r;
}

TEST(EngineParts, PruneTerminalBoundaries) {
  struct Case {
    uint64_t expires, retention, skew, now;
    bool removed;
  };
  const std::vector<Case> cases = {
      {100, 10, 5, 115, true},
      {100, 10, 5, 114, false},
      {kMax, 10, 5, kMax, true},
      {kMax, 10, 5, kMax - 1, false},
  };
  for (const Case& c : cases) {
    EngineState s;
    s.quotes["q"] = finished_record(c.expires);
    s.consumed["h"] = "q";
    EXPECT_EQ(PaymentEngine::prune_terminal(s, c.now, c.retention, c.skew), c.removed ? 1u : 0u) << c.now;
    EXPECT_EQ(s.consumed.empty(), c.removed);
  }
  // No retention: never; an unfinished record: never; a "consumed" entry
  // naming another quote survives.
  EngineState s;
  s.quotes["q"] = finished_record(0);
  s.quotes["frozen"] = finished_record(0, "f");
  s.quotes["frozen"].frozen = "x";
  s.quotes["unredeemed"] = finished_record(0, "u");
  s.quotes["unredeemed"].redeemed = false;
  s.consumed["h"] = "other";
  EXPECT_EQ(PaymentEngine::prune_terminal(s, kMax, std::nullopt, 0), 0u);
  EXPECT_EQ(PaymentEngine::prune_terminal(s, kMax, 0, 0), 1u);
  EXPECT_EQ(s.quotes.size(), 2u);
  EXPECT_EQ(s.consumed.at("h"), "other");
}

TEST(EngineParts, EventsAndBilling) {
  auto id = keypair(1);
  VerifierRef v{std::nullopt, "mock"};
  PaymentEngine::Extras extras{{"payer", "0xabc"}, {"delivered", "5"}, {"payer", "0xdef"}};
  auto first = PaymentEngine::build_event_with_verifier(id, {}, "q", "T", VerificationTier::observed(),
                                                        VerificationStatus::verified(), v, 7, extras);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->prev);
  const std::string text = base::json::encode(*first);
  EXPECT_LT(text.find("\"delivered\""), text.find("\"payer\""));
  EXPECT_NE(text.find(R"("payer":"0xdef")"), std::string::npos) << "the last of a repeated key wins";
  EXPECT_TRUE(verify_signature(*first));
  auto second = PaymentEngine::build_event_with_verifier(id, {*first}, "q", "T", VerificationTier::observed(),
                                                         VerificationStatus::verified(), v, 8, {});
  EXPECT_EQ(second->prev, first->chain_hash().value());

  QuoteRecord r;
  r.idempotency_key = IdempotencyScope{keypair(2).entity_id(), id.entity_id(), "p/echo", "q"}.key();
  r.capability = "p/echo";
  r.caller_hex = base::hex::encode(keypair(2).entity_id().bytes());
  r.requirements_b64 = mock_requirements().to_base64();
  auto bare = PaymentEngine::build_billing(id, r, "q", "", AtomicAmount(1000), 9);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE(bare->verification_ref);
  EXPECT_NE(base::json::encode(*bare).find(R"("transaction":"")"), std::string::npos);
  EXPECT_TRUE(BillingEvent::from_json_bytes(*canonical_bytes(*bare))) << "passes the log's reader";
  r.chain = {*first, *second, *first};
  EXPECT_EQ(PaymentEngine::build_billing(id, r, "q", "T", AtomicAmount(1), 9)->verification_ref,
            first->chain_hash().value());
  for (std::string bad : {std::string(62, 'a'), std::string(63, 'a') + "g"}) {
    r.caller_hex = bad;
    auto e = PaymentEngine::build_billing(id, r, "q", "T", AtomicAmount(1), 9);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "engine state inconsistent: caller identity corrupt in record");
  }
}

TEST(EngineParts, RequiredAmountFrom) {
  EXPECT_EQ(*PaymentEngine::required_amount_from(mock_requirements("1000").to_base64()), AtomicAmount(1000));
  EXPECT_EQ(PaymentEngine::required_amount_from("not base64!").error().kind, EngineError::Kind::Inconsistent);
  EXPECT_EQ(PaymentEngine::required_amount_from("e30=").error().kind, EngineError::Kind::X402) << "{} is no requirement";
}

class EnginePartsAsync : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("parts", 2);
  fs::path state_ = dir_ / "state.json";
  std::shared_ptr<ScriptedFacilitator> fac_ = std::make_shared<ScriptedFacilitator>();
  std::shared_ptr<BillingLog> log_ = std::make_shared<BillingLog>(dir_ / "billing.log");
  std::shared_ptr<PaymentEngine> engine_ = make_engine(state_, fac_, log_);

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }
  static rt::Task<base::Result<void, EngineError>> routes(std::shared_ptr<PaymentEngine> e,
                                                          std::vector<X402Carry<PaymentRequirements>> offered) {
    auto t = e->check_settlement_routes(std::move(offered));
    co_return co_await std::move(t);
  }
  static rt::Task<base::Result<void, EngineError>> release(std::shared_ptr<PaymentEngine> e, std::string q,
                                                           std::string h) {
    auto t = e->release_claim(std::move(q), std::move(h));
    co_return co_await std::move(t);
  }
  static rt::Task<base::Result<void, EngineError>> publish(std::shared_ptr<PaymentEngine> e, std::string q,
                                                           std::optional<BillingEvent> b) {
    auto t = e->publish_billing(std::move(q), std::move(b));
    co_return co_await std::move(t);
  }
};

TEST_F(EnginePartsAsync, SettlementRoutes) {
  auto evm = requirements_carry();
  EXPECT_TRUE(run(routes(engine_, {evm}))) << "no published routes: every offer passes";
  fac_->on_supported = [] { return std::optional<std::vector<SupportedPair>>(std::vector<SupportedPair>{}); };
  EXPECT_TRUE(run(routes(engine_, {})));
  EXPECT_EQ(fac_->supported_calls, 2) << "asked even for an empty offer";
  EXPECT_EQ(run(routes(engine_, {evm})).error().to_string(),
            "engine state inconsistent: the settlement backend does not settle (exact, eip155:84532) \u2014 refusing "
            "to announce a price it cannot honour. It offers: []");
  fac_->on_supported = [] {
    return std::optional<std::vector<SupportedPair>>(
        std::vector<SupportedPair>{{"exact", "eip155:084532"}, {"exact", "EIP155:84532"}});
  };
  EXPECT_EQ(run(routes(engine_, {evm})).error().to_string(),
            "engine state inconsistent: the settlement backend does not settle (exact, eip155:84532) \u2014 refusing "
            "to announce a price it cannot honour. It offers: [(exact, eip155:084532), (exact, EIP155:84532)]");
  fac_->on_supported = [] {
    return base::fail(FacilitatorError{"operation timed out", true, FacilitatorErrorKind::Timeout});
  };
  EXPECT_EQ(run(routes(engine_, {evm})).error().to_string(),
            "engine state inconsistent: facilitator /supported: facilitator Timeout (retryable=true): operation timed out");
}

TEST_F(EnginePartsAsync, ReleaseAndPublishWithoutARecord) {
  EngineState s;
  QuoteRecord bare;
  bare.payload_hash = "h1";
  QuoteRecord evidenced = bare;
  evidenced.payload_hash = "h2";
  evidenced.chain.push_back(*PaymentEngine::build_event_with_verifier(
      keypair(1), {}, "b", std::nullopt, VerificationTier::observed(), VerificationStatus::verified(),
      VerifierRef{std::nullopt, "mock"}, 1, {}));
  s.quotes["a"] = bare;
  s.quotes["b"] = evidenced;
  s.consumed = {{"h1", "a"}, {"h2", "b"}};
  ASSERT_TRUE(save_json_now(state_, s));
  ASSERT_TRUE(run(release(engine_, "b", "h2")));
  ASSERT_TRUE(run(release(engine_, "zz", "h1")));
  EXPECT_EQ(*load_json_now<EngineState>(state_), s) << "evidence and unknown ids change nothing";
  ASSERT_TRUE(run(release(engine_, "a", "h1")));
  auto after = *load_json_now<EngineState>(state_);
  EXPECT_FALSE(after.quotes.contains("a"));
  EXPECT_FALSE(after.consumed.contains("h1"));

  // No event: nothing is touched. An event for a quote without a record is
  // appended and the state rewritten unchanged.
  const std::string before = read_file(state_);
  ASSERT_TRUE(run(publish(engine_, "none", std::nullopt)));
  EXPECT_FALSE(fs::exists(dir_ / "billing.log"));
  BillingEvent e = billing_event(keypair(2).entity_id(), keypair(1).entity_id(), "none");
  ASSERT_TRUE(sign(e, keypair(1)));
  ASSERT_TRUE(run(publish(engine_, "none", e)));
  EXPECT_EQ(count_lines(dir_ / "billing.log"), 1);
  EXPECT_EQ(read_file(state_), before);
}

}  // namespace
}  // namespace zav::payments
