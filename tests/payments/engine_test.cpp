// Payment acceptance end to end over a real state file: the main paths,
// the money-path failure table (every way a settlement can go wrong, with
// the invariants that no payment settles twice, none is given back once a
// settle may have landed and no attempt bills over a record it does not
// own), exactly-once across tasks and processes, re-verification and the
// redeem gate.
#include <signal.h>

#include <fstream>
#include <set>

#include "engine_fixture.h"
#include "payments/billing/billing_log.h"
#include "payments/engine/engine_payment_admission.h"
#include "payments/store/json_store.h"
#include "payments/facilitator/send_error.h"
#include "payments/text_lossy.h"
#include "payments/idempotency.h"
#include "base/hex.h"
#include <thread>

namespace zav::payments {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using DK = PaymentDecision::Kind;

class EngineTest : public ::testing::Test {
 protected:
  zav::testing::TempDir dir_;
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("engine", 2);
  fs::path state_ = dir_ / "state.json";
  std::shared_ptr<BillingLog> log_ = std::make_shared<BillingLog>(dir_ / "billing.log");
  std::shared_ptr<ScriptedFacilitator> fac_ = std::make_shared<ScriptedFacilitator>();
  std::shared_ptr<PaymentEngine> engine_ = make_engine(state_, fac_, log_);
  zura::EntityKeypair provider_ = keypair(1);
  zura::EntityKeypair caller_ = keypair(2);
  X402Carry<PaymentRequirements> req_ = mock_requirements();
  PaymentQuote quote_ = signed_quote(provider_, caller_, req_);

  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(60), std::move(t));
  }

  static rt::Task<base::Result<PaymentDecision, EngineError>> accept_task(std::shared_ptr<PaymentEngine> e,
                                                                           PaymentQuote q,
                                                                           X402Carry<PaymentPayload> p,
                                                                           VerificationTier tier, uint64_t now) {
    co_return co_await e->accept_payment(q, p, tier, now);
  }

  PaymentDecision accept(std::string_view nonce, uint64_t now = kNowNs,
                         VerificationTier tier = VerificationTier::observed(), const PaymentQuote* q = nullptr) {
    auto d = run(accept_task(engine_, q ? *q : quote_, mock_payload(req_, nonce), tier, now));
    EXPECT_TRUE(d) << d.error().to_string();
    return d ? *d : PaymentDecision::in_progress();
  }

  EngineState state() {
    auto s = load_json_now<EngineState>(state_);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : EngineState{};
  }

  std::vector<BillingEvent> billing_lines() {
    auto all = run(log_->read_all());
    EXPECT_TRUE(all) << all.error().to_string();
    return all ? *all : std::vector<BillingEvent>{};
  }
};

TEST_F(EngineTest, ServesOncePublishesOnceAndRepeatsTheRecord) {
  PaymentDecision first = accept("p1");
  ASSERT_EQ(first.kind, DK::Served) << first.wire_word() << " " << first.reject.to_string();
  PaymentDecision again = accept("p1", kNowNs + kSecond);
  ASSERT_EQ(again.kind, DK::Served);
  EXPECT_EQ(*again.billing, *first.billing);
  EXPECT_EQ(fac_->settles, 1);
  EXPECT_EQ(fac_->verifies, 1) << "a billed payload is answered from the record";
  EXPECT_EQ(billing_lines().size(), 1u);
  EXPECT_EQ(count_lines(dir_ / "billing.log"), 1);
  const QuoteRecord r = state().quotes.at(quote_.quote_id);
  EXPECT_TRUE(r.billing_published);
  EXPECT_TRUE(r.served);
  EXPECT_FALSE(r.in_flight);
  EXPECT_TRUE(r.settle_sent_at_ns.has_value());
  EXPECT_EQ(r.chain.size(), 1u);
  EXPECT_EQ(first.billing->verification_ref, r.chain[0].chain_hash().value());
  EXPECT_EQ(first.billing->transaction, MockFacilitator::tx_for(mock_payload(req_, "p1").bytes()));

  // Another payload for the billed quote, the same payload for another quote.
  EXPECT_EQ(accept("p2").reject.kind, RejectReason::Kind::OtherPaymentAttached);
  PaymentQuote other = signed_quote(provider_, caller_, req_, 1);
  PaymentDecision replayed = accept("p1", kNowNs, VerificationTier::observed(), &other);
  EXPECT_EQ(replayed.reject.kind, RejectReason::Kind::PayloadReplayed);
  EXPECT_FALSE(state().quotes.contains(other.quote_id));
  EXPECT_EQ(fac_->settles, 1);
}

TEST_F(EngineTest, ChecksBeforeTheStateFile) {
  // Expiry is exclusive at expires_at_ns plus the skew.
  PaymentDecision expired = accept("p1", kExpiresNs);
  EXPECT_EQ(expired.reject.to_string(), "quote expired");
  auto other_req = mock_requirements("999");
  auto mismatched = run(accept_task(engine_, quote_, mock_payload(other_req, "p1"), VerificationTier::observed(), kNowNs));
  EXPECT_EQ(mismatched->reject.to_string(), "payload does not accept the quoted requirements");
  PaymentQuote foreign = signed_quote(keypair(3), caller_, req_);
  EXPECT_EQ(accept("p1", kNowNs, VerificationTier::observed(), &foreign).reject.to_string(),
            "quote invalid: quote issued by another provider");
  EXPECT_FALSE(fs::exists(state_)) << "refusals before the claim touch no file";
  EXPECT_EQ(fac_->verifies, 0);
}

TEST_F(EngineTest, SettlementOutcomes) {
  struct Case {
    const char* name;
    std::string amount;
    std::string network;
    DK kind;
    std::optional<std::string> frozen;
  };
  const std::vector<Case> cases = {
      {"one unit short", "999", "mock:zav", DK::Invalidated, "amount_mismatch"},
      {"one unit more", "1001", "mock:zav", DK::Exception, std::nullopt},
      {"other network", "1000", "mock:other", DK::Invalidated,
       "settlement reported on `mock:other`, quote is on `mock:zav`"},
  };
  uint64_t salt = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentQuote q = signed_quote(provider_, caller_, req_, ++salt);
    fac_->on_settle = [c](const auto& p, const auto&) { return ScriptedFacilitator::success(p, c.amount, c.network); };
    PaymentDecision d = accept("n" + std::to_string(salt), kNowNs, VerificationTier::observed(), &q);
    EXPECT_EQ(d.kind, c.kind);
    const QuoteRecord r = state().quotes.at(q.quote_id);
    EXPECT_EQ(r.frozen, c.frozen);
    EXPECT_FALSE(r.billing);
    ASSERT_EQ(r.chain.size(), 1u);
    if (c.network == "mock:zav") {
      EXPECT_EQ(*r.chain[0].other_fields.find("delivered")->as_string(), c.amount);
    }
  }
  // One transaction cannot satisfy two quotes.
  fac_->on_settle = [](const auto&, const auto&) {
    return *SettleOutcome::from_bytes(R"({"success":true,"transaction":"T","network":"mock:zav","amount":"1000"})");
  };
  PaymentQuote a = signed_quote(provider_, caller_, req_, 100);
  PaymentQuote b = signed_quote(provider_, caller_, req_, 101);
  EXPECT_EQ(accept("ta", kNowNs, VerificationTier::observed(), &a).kind, DK::Served);
  PaymentDecision dup = accept("tb", kNowNs, VerificationTier::observed(), &b);
  EXPECT_EQ(dup.kind, DK::Invalidated);
  EXPECT_EQ(dup.invalidation, InvalidationReason::Replay);
  const QuoteRecord rb = state().quotes.at(b.quote_id);
  EXPECT_EQ(rb.frozen, "settlement transaction replayed across quotes");
  EXPECT_EQ(*rb.chain[0].other_fields.find("transaction_already_satisfies")->as_string(), a.quote_id);
}

// Every way a settlement can go wrong. The invariants: a quote is never
// settled twice, a claim is never given back once a settle may have
// landed, and nothing is billed over a record the attempt does not own.
TEST_F(EngineTest, MoneyPathTable) {
  struct Case {
    const char* name;
    std::function<FacilitatorResult<VerifyOutcome>()> verify;
    std::function<FacilitatorResult<SettleOutcome>()> settle;
    DK kind;
    bool released;  // the record is gone and the quote payable again
    bool retryable;
  };
  auto timeout = FacilitatorError{"timed out", true, FacilitatorErrorKind::Timeout};
  const std::vector<Case> cases = {
      {"verify unreachable", [] { return base::fail(FacilitatorError{"refused", true, FacilitatorErrorKind::Unavailable}); },
       nullptr, DK::Failure, true, true},
      {"verify invalid", [] { return ScriptedFacilitator::invalid("insufficient_funds"); }, nullptr, DK::Rejected, true,
       false},
      {"settle time-out", nullptr, [timeout] { return base::fail(timeout); }, DK::Failure, false, true},
      {"settle 503", nullptr,
       [] { return base::fail(http_status_error("/settle", 503, "busy")); }, DK::Failure, false, true},
      {"settle unreadable body", nullptr,
       [] { return base::fail(FacilitatorError::protocol("/settle response: x402 document is not UTF-8 JSON")); },
       DK::Failure, false, true},
      {"settle 400", nullptr, [] { return base::fail(http_status_error("/settle", 400, "bad")); },
       DK::Failure, true, false},
      {"settle success false", nullptr,
       [] { return *SettleOutcome::from_bytes(R"({"success":false,"errorReason":"insufficient_funds","transaction":"","network":"mock:zav"})"); },
       DK::Rejected, true, false},
  };
  uint64_t salt = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentQuote q = signed_quote(provider_, caller_, req_, ++salt);
    const std::string nonce = "m" + std::to_string(salt);
    fac_->on_verify = c.verify;
    fac_->on_settle = nullptr;
    if (c.settle) fac_->on_settle = [f = c.settle](const auto&, const auto&) { return f(); };
    const int settles_before = fac_->settles;
    PaymentDecision d = accept(nonce, kNowNs, VerificationTier::observed(), &q);
    EXPECT_EQ(d.kind, c.kind) << d.reject.to_string() << d.message;
    if (d.kind == DK::Failure) {
      EXPECT_EQ(d.retryable, c.retryable);
    }
    EngineState s = state();
    EXPECT_EQ(!s.quotes.contains(q.quote_id), c.released);
    if (!c.released) {
      const QuoteRecord& r = s.quotes.at(q.quote_id);
      EXPECT_TRUE(r.in_flight);
      EXPECT_TRUE(r.settle_sent_at_ns) << "the claim remembers that settle was sent";
      EXPECT_FALSE(r.billing);
      // Within the claim's life the same payload waits; another payload never
      // replaces a claim whose settle may have landed.
      fac_->on_verify = nullptr;
      fac_->on_settle = nullptr;
      EXPECT_EQ(accept(nonce, kNowNs + 299 * kSecond, VerificationTier::observed(), &q).kind, DK::InProgress);
      EXPECT_EQ(accept(nonce + "x", kNowNs + 300 * kSecond, VerificationTier::observed(), &q).reject.kind,
                RejectReason::Kind::OtherPaymentAttached);
      // The same payload after the claim went stale is settled again: a
      // facilitator that already took it refuses, and the quote is frozen,
      // not given back.
      fac_->on_settle = [](const auto&, const auto&) {
        return base::fail(FacilitatorError{"payment already settled", false, FacilitatorErrorKind::Rejected});
      };
      PaymentDecision again = accept(nonce, kNowNs + 300 * kSecond, VerificationTier::observed(), &q);
      EXPECT_EQ(again.kind, DK::Invalidated);
      EXPECT_EQ(state().quotes.at(q.quote_id).frozen, std::string(kFreezeOutcomeUnknown));
      EXPECT_TRUE(state().consumed.contains(*mock_payload(req_, nonce).replay_key()));
    } else {
      EXPECT_EQ(fac_->settles - settles_before, c.settle ? 1 : 0);
      EXPECT_FALSE(s.consumed.contains(*mock_payload(req_, nonce).replay_key()));
    }
  }
  EXPECT_TRUE(billing_lines().empty());
}

TEST_F(EngineTest, FailedFinalUpdateKeepsTheClaim) {
  std::string saved;
  fac_->after_settle = [&] {
    saved = read_file(state_);
    write_file(state_, "{");  // the final update cannot load the file
  };
  auto d = run(accept_task(engine_, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, EngineError::Kind::Store);
  fac_->after_settle = nullptr;
  write_file(state_, saved);
  const QuoteRecord r = state().quotes.at(quote_.quote_id);
  EXPECT_TRUE(r.in_flight);
  EXPECT_TRUE(r.settle_sent_at_ns);
  EXPECT_EQ(accept("p2", kNowNs + 400 * kSecond).reject.kind, RejectReason::Kind::OtherPaymentAttached);
  // Presented again after the claim went stale: the authorization is used
  // up, so the outcome is unknown and the quote is frozen for the operator.
  fac_->on_verify = [] { return ScriptedFacilitator::invalid("invalid_exact_evm_nonce_already_used"); };
  EXPECT_EQ(accept("p1", kNowNs + 400 * kSecond).kind, DK::Invalidated);
  EXPECT_EQ(fac_->settles, 1);
  EXPECT_EQ(state().quotes.at(quote_.quote_id).frozen, std::string(kFreezeOutcomeUnknown));
}

TEST_F(EngineTest, KilledBetweenSettleAndRecordIsNeverReleased) {
  pid_t child = spawn_child("accept_kill", dir_.path());
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 128 + SIGKILL);
  EXPECT_EQ(count_lines(dir_ / "settles.log"), 1);
  const QuoteRecord r = state().quotes.at(quote_.quote_id);
  EXPECT_TRUE(r.in_flight && r.settle_sent_at_ns && r.chain.empty());
  EXPECT_EQ(accept("p1", kNowNs + 10 * kSecond).kind, DK::InProgress);
  EXPECT_EQ(accept("p2", kNowNs + 300 * kSecond).reject.kind, RejectReason::Kind::OtherPaymentAttached);
  fac_->on_verify = [] { return ScriptedFacilitator::invalid("payload_replayed"); };
  EXPECT_EQ(accept("p1", kNowNs + 300 * kSecond).kind, DK::Invalidated);
  EXPECT_EQ(fac_->settles, 0) << "an authorization that no longer verifies is not settled again";
  EXPECT_EQ(state().quotes.at(quote_.quote_id).frozen, std::string(kFreezeOutcomeUnknown));
}

// A claim taken over while its settle is in flight: the first attempt's
// settlement lands on a record it no longer owns and freezes it.
TEST_F(EngineTest, TakeoverWhileSettleInFlight) {
  fac_->hold = true;
  auto first = rt::spawn(rt_, accept_task(engine_, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs));
  for (int i = 0; i < 60'000 && fac_->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fac_->waiting, 1);
  EXPECT_EQ(accept("p1", kNowNs + 299 * kSecond).kind, DK::InProgress);
  EXPECT_EQ(accept("p2", kNowNs + 300 * kSecond).reject.kind, RejectReason::Kind::OtherPaymentAttached);
  // The same payload at 300 s takes the claim over and settles again; the
  // facilitator refuses the used authorization.
  fac_->hold = false;
  fac_->on_settle = [](const auto&, const auto&) {
    return base::fail(FacilitatorError{"payment already settled", false, FacilitatorErrorKind::Rejected});
  };
  EXPECT_EQ(accept("p1", kNowNs + 300 * kSecond).kind, DK::Invalidated);
  fac_->on_settle = nullptr;
  fac_->released = true;
  auto late = zav::testing::run_within(rt_, base::Duration::from_secs(60), first.join());
  ASSERT_TRUE(late);
  ASSERT_TRUE(*late) << late->error().to_string();
  EXPECT_EQ((*late)->kind, DK::Invalidated);
  const QuoteRecord r = state().quotes.at(quote_.quote_id);
  EXPECT_TRUE(r.frozen);
  EXPECT_FALSE(r.billing) << "nothing is billed over a record another attempt owned";
  EXPECT_EQ(r.chain.back().other_fields.find("settled_payload_hash")->as_string()->size(), 64u);
  EXPECT_TRUE(billing_lines().empty());
}

// A claim that went stale while its verify ran: the attempt that took it
// over settles; the first one finds the claim gone and sends nothing.
TEST_F(EngineTest, StaleVerifyDoesNotSettle) {
  fac_->hold_first_verify = true;
  auto first = rt::spawn(rt_, accept_task(engine_, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs));
  for (int i = 0; i < 60'000 && fac_->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fac_->waiting, 1);
  EXPECT_EQ(accept("p2", kNowNs + 300 * kSecond).reject.kind, RejectReason::Kind::OtherPaymentAttached)
      << "a claim that may settle is never moved to another payload";
  EXPECT_EQ(accept("p1", kNowNs + 300 * kSecond).kind, DK::Served);
  fac_->verify_released = true;
  auto late = zav::testing::run_within(rt_, base::Duration::from_secs(60), first.join());
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->kind, DK::InProgress);
  EXPECT_EQ(fac_->settles, 1);
  EXPECT_EQ(billing_lines().size(), 1u);
  EXPECT_FALSE(state().quotes.at(quote_.quote_id).frozen);
}

TEST_F(EngineTest, ExactlyOnceAcrossTasksAndProcesses) {
  fac_->hold = true;
  fac_->settle_log = dir_ / "settles.log";
  fac_->release_file = dir_ / "release";
  std::vector<pid_t> children{spawn_child("accept_held", dir_.path()), spawn_child("accept_held", dir_.path())};
  std::vector<rt::TaskHandle<base::Result<PaymentDecision, EngineError>>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt::spawn(rt_, accept_task(engine_, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs)));
  }
  // Wait until one attempt holds settle and every other one has answered.
  auto finished = [&] {
    int n = 0;
    for (auto& t : tasks) n += t.is_finished();
    for (pid_t c : children) n += fs::exists(dir_ / ("out." + std::to_string(c)));
    return n;
  };
  for (int i = 0; i < 120'000 && (count_lines(dir_ / "settles.log") < 1 || finished() < 17); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(finished(), 17);
  write_file(dir_ / "release", "");
  fac_->released = true;
  std::multiset<std::string> words;
  for (auto& t : tasks) {
    auto r = zav::testing::run_within(rt_, base::Duration::from_secs(60), t.join());
    ASSERT_TRUE(r && *r);
    words.insert(std::string((*r)->wire_word()));
  }
  for (pid_t c : children) {
    EXPECT_EQ(wait_child(c), 0);
    words.insert(read_file(dir_ / ("out." + std::to_string(c))));
  }
  EXPECT_EQ(words.count("served"), 1u);
  EXPECT_EQ(words.count("in_progress"), 17u);
  EXPECT_EQ(count_lines(dir_ / "settles.log"), 1) << "one settle across 18 attempts";
  EXPECT_EQ(count_lines(dir_ / "billing.log"), 1);
  EXPECT_EQ(accept("p1", kNowNs + kSecond).kind, DK::Served);
  EXPECT_EQ(accept("p2", kNowNs + kSecond).reject.kind, RejectReason::Kind::OtherPaymentAttached);
  PaymentQuote other = signed_quote(provider_, caller_, req_, 1);
  EXPECT_EQ(accept("p1", kNowNs, VerificationTier::observed(), &other).reject.kind,
            RejectReason::Kind::PayloadReplayed);
  EXPECT_EQ(count_lines(dir_ / "settles.log"), 1);
  EXPECT_EQ(count_lines(dir_ / "billing.log"), 1);
}

TEST_F(EngineTest, StaleClaimWithoutSettleMovesToTheNewPayload) {
  // A claim whose settle was never sent (verify still running) may move.
  EngineState s;
  QuoteRecord r;
  r.idempotency_key = IdempotencyScope{caller_.entity_id(), provider_.entity_id(), std::string(kCapability), quote_.quote_id}.key();
  r.payload_hash = "old";
  r.capability = std::string(kCapability);
  r.caller_hex = base::hex::encode(caller_.entity_id().bytes());
  r.requirements_b64 = req_.to_base64();
  r.payload_b64 = "";
  r.in_flight = true;
  r.in_flight_since_ns = kNowNs;
  s.quotes[quote_.quote_id] = r;
  s.consumed["old"] = quote_.quote_id;
  ASSERT_TRUE(save_json_now(state_, s));
  EXPECT_EQ(accept("p2", kNowNs + 299 * kSecond).kind, DK::InProgress);
  EXPECT_EQ(accept("p2", kNowNs + 300 * kSecond).kind, DK::Served);
  EngineState after = state();
  EXPECT_FALSE(after.consumed.contains("old"));
  EXPECT_EQ(after.quotes.at(quote_.quote_id).payload_hash, *mock_payload(req_, "p2").replay_key());
}

TEST_F(EngineTest, ReVerification) {
  // Pending a higher tier, then served once Observed is enough.
  PaymentDecision pending = accept("p1", kNowNs, VerificationTier::confirmed(1));
  EXPECT_EQ(pending.kind, DK::PendingTier);
  EXPECT_EQ(pending.required, VerificationTier::confirmed(1));
  EXPECT_EQ(accept("p1", kNowNs, VerificationTier::final_tier()).kind, DK::PendingTier);
  // A facilitator that calls the used authorization invalid confirms our own
  // settlement: not frozen.
  fac_->on_verify = [] { return ScriptedFacilitator::invalid("invalid_exact_evm_nonce_already_used"); };
  PaymentDecision served = accept("p1", kNowNs + kSecond);
  ASSERT_EQ(served.kind, DK::Served);
  QuoteRecord r = state().quotes.at(quote_.quote_id);
  EXPECT_EQ(r.chain.size(), 3u);
  EXPECT_EQ(served.billing->transaction, r.chain[0].transaction);
  EXPECT_EQ(served.billing->amount, AtomicAmount(1000));
  EXPECT_EQ(fac_->settles, 1);
  EXPECT_EQ(billing_lines().size(), 1u);

  // Overpayment stays an exception, and a reorg freezes for good.
  PaymentQuote q = signed_quote(provider_, caller_, req_, 7);
  fac_->on_verify = nullptr;
  fac_->on_settle = [](const auto& p, const auto&) { return ScriptedFacilitator::success(p, "1500"); };
  EXPECT_EQ(accept("o1", kNowNs, VerificationTier::observed(), &q).kind, DK::Exception);
  PaymentDecision exc = accept("o1", kNowNs + kSecond, VerificationTier::observed(), &q);
  EXPECT_EQ(exc.kind, DK::Exception);
  EXPECT_EQ(*state().quotes.at(q.quote_id).chain.back().other_fields.find("delivered")->as_string(), "1500");
  fac_->on_verify = [] { return ScriptedFacilitator::invalid("chain reorg detected"); };
  PaymentDecision reorg = accept("o1", kNowNs + 2 * kSecond, VerificationTier::observed(), &q);
  EXPECT_EQ(reorg.invalidation, InvalidationReason::Reorg);
  EXPECT_EQ(state().quotes.at(q.quote_id).frozen, "chain reorg detected");
  EXPECT_EQ(accept("o1", kNowNs + 3 * kSecond, VerificationTier::observed(), &q).reject.kind,
            RejectReason::Kind::QuoteFrozen);
  // A failing facilitator changes nothing.
  PaymentQuote q2 = signed_quote(provider_, caller_, req_, 8);
  fac_->on_verify = nullptr;
  fac_->on_settle = nullptr;
  EXPECT_EQ(accept("r1", kNowNs, VerificationTier::final_tier(), &q2).kind, DK::PendingTier);
  const std::string before = read_file(state_);
  fac_->on_verify = [] { return base::fail(FacilitatorError{"slow", true, FacilitatorErrorKind::Timeout}); };
  EXPECT_EQ(accept("r1", kNowNs, VerificationTier::final_tier(), &q2).kind, DK::Failure);
  EXPECT_EQ(read_file(state_), before);
}

TEST_F(EngineTest, NoBillingLogStillServes) {
  auto engine = make_engine(state_, fac_, nullptr);
  auto d = run(accept_task(engine, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs));
  ASSERT_EQ(d->kind, DK::Served);
  EXPECT_FALSE(state().quotes.at(quote_.quote_id).billing_published);
  auto again = run(accept_task(engine, quote_, mock_payload(req_, "p1"), VerificationTier::observed(), kNowNs));
  EXPECT_EQ(again->kind, DK::Served);
  EXPECT_FALSE(fs::exists(dir_ / "billing.log"));
}

// ---- the redeem gate ----

class RedeemTest : public EngineTest {
 protected:
  rt::Task<base::Result<void, AdmissionRefusal>> redeem_task(std::shared_ptr<EnginePaymentAdmission> g,
                                                             std::string tool, std::string q,
                                                             std::optional<std::vector<uint8_t>> b) {
    auto task = g->redeem(std::move(tool), std::move(q), std::move(b));
    co_return co_await std::move(task);
  }
  // "ok" or the refusal's reason code.
  std::string redeem(std::string tool, std::string q, std::optional<std::vector<uint8_t>> b, bool require = true) {
    auto gate = std::make_shared<EnginePaymentAdmission>(make_engine(state_, fac_, log_, require));
    auto r = run(redeem_task(gate, std::move(tool), std::move(q), std::move(b)));
    if (r) return "ok";
    last_ = r.error();
    return last_.schematic.reason;
  }
  void put_record(const std::string& q, QuoteRecord r) {
    EngineState s = fs::exists(state_) ? state() : EngineState{};
    s.quotes[q] = std::move(r);
    ASSERT_TRUE(save_json_now(state_, s));
  }
  QuoteRecord paid_record(std::string capability = std::string(kCapability)) {
    EXPECT_EQ(accept("p1").kind, DK::Served);
    QuoteRecord r = state().quotes.at(quote_.quote_id);
    r.capability = std::move(capability);
    return r;
  }
  std::vector<uint8_t> bind(std::string_view tool = kTool) { return binding_for(caller_, quote_.quote_id, tool); }
  AdmissionRefusal last_;
};

TEST_F(RedeemTest, EdgeTable) {
  const std::string q = quote_.quote_id;
  // Binding required and absent: refused before the file is touched.
  EXPECT_EQ(redeem("echo", "unknown", std::nullopt), "binding_required");
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(redeem("echo", "unknown", std::vector<uint8_t>(3)), "unknown_quote");

  QuoteRecord paid = paid_record();
  struct Case {
    const char* name;
    std::function<void(QuoteRecord&)> edit;
    std::string tool;
    std::function<std::optional<std::vector<uint8_t>>()> binding;
    std::string want;
  };
  auto good = [this] { return std::optional(bind()); };
  auto none = [] { return std::optional<std::vector<uint8_t>>(); };
  const std::vector<Case> cases = {
      {"63 bytes", nullptr, "echo", [this] { auto b = bind(); b.pop_back(); return std::optional(b); }, "binding_malformed"},
      {"65 bytes", nullptr, "echo", [this] { auto b = bind(); b.push_back(0); return std::optional(b); }, "binding_malformed"},
      {"signed for another tool", nullptr, "echo", [this] { return std::optional(bind("other")); }, "binding_rejected"},
      {"payer of 62 digits", [](QuoteRecord& r) { r.caller_hex.resize(62); }, "echo", good, "payer_record_corrupt"},
      {"payer of 62 digits, no binding", [](QuoteRecord& r) { r.caller_hex.resize(62); }, "echo", none, "ok"},
      {"frozen", [](QuoteRecord& r) { r.frozen = "amount_mismatch"; }, "echo", good, "quote_frozen"},
      {"no event", [](QuoteRecord& r) { r.billing.reset(); r.chain.clear(); }, "echo", good, "not_settled"},
      {"event, no billing", [](QuoteRecord& r) { r.billing.reset(); }, "echo", good, "settlement_pending"},
      {"capability without slash", [](QuoteRecord& r) { r.capability = "echo"; }, "echo", good, "ok"},
      {"capability with two slashes", [](QuoteRecord& r) { r.capability = "a/b/echo"; }, "b/echo", none, "ok"},
      {"letter case counts", [](QuoteRecord& r) { r.capability = "a/Echo"; }, "echo", good, "wrong_tool_binding"},
      {"unpublished billing still redeems", [](QuoteRecord& r) { r.billing_published = false; }, "echo", good, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteRecord r = paid;
    if (c.edit) c.edit(r);
    put_record(q, r);
    const std::string before = read_file(state_);
    const std::string got = redeem(c.tool, q, c.binding(), false);
    EXPECT_EQ(got, c.want);
    if (got != "ok") {
      EXPECT_EQ(read_file(state_), before) << "a denial leaves the file untouched";
    }
  }
  put_record(q, paid);
  EXPECT_EQ(redeem("echo", q, bind()), "ok");
  EXPECT_TRUE(state().quotes.at(q).redeemed);
  EXPECT_EQ(redeem("echo", q, bind()), "already_redeemed");
  EXPECT_EQ(last_.schematic.funds_moved, "yes");
  EXPECT_EQ(last_.schematic.prior_payment, "consumed");

  // The frozen reason stays out of the record's message; a long tool id is
  // cut to 512 bytes on a character boundary.
  QuoteRecord frozen = paid;
  frozen.frozen = "secret reason";
  put_record(q, frozen);
  EXPECT_EQ(redeem("echo", q, bind()), "quote_frozen");
  EXPECT_EQ(last_.text, "quote is frozen (secret reason) \u2014 nothing serves against it");
  EXPECT_EQ(last_.schematic.message, "quote is frozen \u2014 nothing serves against it");
  put_record(q, paid);
  std::string long_tool;
  while (long_tool.size() < 600) long_tool += "\u00e9";
  EXPECT_EQ(redeem(long_tool, q, std::nullopt, false), "wrong_tool_binding");
  EXPECT_LE(last_.schematic.message.size(), 512u);
  EXPECT_EQ(last_.schematic.message, last_.text.substr(0, last_.schematic.message.size()));
  EXPECT_EQ(utf8_lossy(last_.schematic.message), last_.schematic.message);
  EXPECT_GT(last_.text.size(), 600u);
  // A state file that cannot be read fails closed.
  write_file(state_, "[");
  EXPECT_EQ(redeem("echo", q, bind()), "engine_unavailable");
  EXPECT_EQ(last_.text, "payment engine unavailable (fail-closed)");
  EXPECT_TRUE(last_.schematic.retryable);
}

TEST_F(RedeemTest, TwoProcessesRedeemOneQuote) {
  paid_record();
  write_file(dir_ / "quote_id", quote_.quote_id);
  pid_t a = spawn_child("redeem", dir_.path());
  pid_t b = spawn_child("redeem", dir_.path());
  EXPECT_EQ(wait_child(a), 0);
  EXPECT_EQ(wait_child(b), 0);
  std::multiset<std::string> outs{read_file(dir_ / ("out." + std::to_string(a))),
                                  read_file(dir_ / ("out." + std::to_string(b)))};
  EXPECT_EQ(outs, (std::multiset<std::string>{"already_redeemed", "ok"}));
}

TEST(InvocationBinding, TranscriptLengths) {
  EXPECT_EQ(invocation_binding_transcript("", "").size(), 49u);
  auto t = invocation_binding_transcript("q", "t");
  ASSERT_EQ(t.size(), 51u);
  std::vector<uint8_t> want(kInvocationBindingTag.begin(), kInvocationBindingTag.end());
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  want.push_back('q');
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  want.push_back('t');
  EXPECT_EQ(t, want);
}

}  // namespace
}  // namespace zav::payments
