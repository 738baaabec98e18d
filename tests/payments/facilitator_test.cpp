// The facilitator interface's error rules, the mock facilitator's answers
// byte for byte, the failure record's rows and its JSON form, and the
// invocation binding against an independent signer.
#include "base/hex.h"
#include "engine_fixture.h"
#include "payments/engine/engine_payment_admission.h"
#include "payments/facilitator/mock_facilitator.h"
#include "payments/facilitator/send_error.h"
#include "payments/failure_schematic.h"

namespace zav::payments {
namespace {

using namespace testing;

TEST(FacilitatorErrors, MapSendError) {
  struct Case {
    const char* name;
    TransportError e;
    FacilitatorErrorKind kind;
    bool retryable;
    std::string message;
  };
  TransportError policy_in_chain{"connect failed", true, false, true, false, {{"policy", false, true}}};
  const std::vector<Case> cases = {
      {"policy wins over timeout and connect", policy_in_chain, FacilitatorErrorKind::Protocol, false,
       "endpoint refused by policy: connect failed"},
      {"timeout that also failed to connect", {"timed out", true, false, true, false, {}}, FacilitatorErrorKind::Timeout,
       true, "timed out"},
      {"refused connection in the chain", {"error sending", false, false, false, false, {{"refused", true, false}}},
       FacilitatorErrorKind::Unavailable, true, "error sending"},
      {"while sending", {"broken pipe", false, true, false, false, {}}, FacilitatorErrorKind::Unavailable, true,
       "broken pipe"},
      {"anything else", {"decode", false, false, false, false, {}}, FacilitatorErrorKind::Protocol, false, "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FacilitatorError f = map_send_error(c.e);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.retryable, c.retryable);
    EXPECT_EQ(f.message, c.message);
  }
}

TEST(FacilitatorErrors, HttpStatusError) {
  EXPECT_EQ(http_status_error("/settle", 503, "busy").to_string(),
            "facilitator Unavailable (retryable=true): /settle -> 503 Service Unavailable: busy");
  EXPECT_EQ(http_status_error("/verify", 502, "").message, "/verify -> 502 Bad Gateway: ");
  for (uint16_t s : {500, 599}) EXPECT_EQ(http_status_error("/x", s, "").kind, FacilitatorErrorKind::Unavailable);
  for (uint16_t s : {499, 404, 302, 600}) {
    FacilitatorError e = http_status_error("/x", s, "");
    EXPECT_EQ(e.kind, FacilitatorErrorKind::Rejected);
    EXPECT_FALSE(e.retryable);
  }
  EXPECT_EQ(http_status_error("/x", 599, "").message, "/x -> 599 <unknown status code>: ");
  std::string body(1000, 'a');
  EXPECT_EQ(http_status_error("/x", 400, body).message, "/x -> 400 Bad Request: " + std::string(256, 'a'));
  // A character cut at byte 256 and invalid bytes show as U+FFFD.
  std::string cut(255, 'a');
  cut += "\xE2\x82\xAC";
  EXPECT_EQ(http_status_error("/x", 400, cut).message, "/x -> 400 Bad Request: " + std::string(255, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(http_status_error("/x", 400, "a\xFF" "b").message, "/x -> 400 Bad Request: a\xEF\xBF\xBD" "b");
}

class MockTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("mock", 1);
  MockFacilitator mock_;
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(30), std::move(t));
  }
  static rt::Task<FacilitatorResult<SettleOutcome>> settle(MockFacilitator* m, X402Carry<PaymentPayload> p,
                                                           X402Carry<PaymentRequirements> r) {
    co_return co_await m->settle(p, r);
  }
  static rt::Task<FacilitatorResult<VerifyOutcome>> verify(MockFacilitator* m, X402Carry<PaymentPayload> p,
                                                           X402Carry<PaymentRequirements> r) {
    co_return co_await m->verify(p, r);
  }
};

TEST_F(MockTest, AnswersByteForByte) {
  auto req = mock_requirements("1000");
  auto p = mock_payload(req, "n1");
  const std::string tx = MockFacilitator::tx_for(p.bytes());
  EXPECT_EQ(tx.size(), 69u);
  EXPECT_EQ(tx, "mock:" + blake3_hex(std::string(kMockTxTag) + p.bytes()));
  EXPECT_EQ(run(verify(&mock_, p, req))->bytes(), R"({"isValid":true})");
  auto other = mock_requirements("999");
  EXPECT_EQ(run(verify(&mock_, p, other))->bytes(), R"({"isValid":false,"invalidReason":"payload_requirements_mismatch"})");
  auto s = run(settle(&mock_, p, req));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes(), R"({"success":true,"transaction":")" + tx + R"(","network":"mock:zav","amount":"1000"})");
  auto twice = run(settle(&mock_, p, req));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "facilitator Rejected (retryable=false): payment already settled");
  EXPECT_TRUE(run(verify(&mock_, p, req))->document().is_valid) << "verify does not consult the settled set";
  MockFacilitator another;
  EXPECT_EQ(run(settle(&another, p, req))->document().transaction, tx) << "the id depends on the bytes alone";
  // Whitespace makes another payload.
  auto spaced = X402Carry<PaymentPayload>::from_bytes(p.bytes() + " ");
  EXPECT_TRUE(run(settle(&mock_, *spaced, req)));
  // Another route is refused by both operations.
  auto exact = requirements_carry();
  auto refused = run(settle(&mock_, p, exact));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mock facilitator speaks scheme `mock` on `mock:zav`, got `exact` on `eip155:84532`");
  EXPECT_FALSE(run(verify(&mock_, p, exact)));
  EXPECT_EQ(mock_.reference().endpoint, "mock");
}

TEST(FailureRecord, GateRowsByteForByte) {
  struct Case {
    std::optional<RedeemDenialReason> reason;
    std::string json;
  };
  using K = RedeemDenialReason::Kind;
  const std::string tail = R"(,"handler_executed":false,)";
  auto rec = [&](std::string reason, std::string message, bool retry, std::string klass, std::string actor, bool requote,
                 std::optional<std::string> next, std::string funds, std::string prior) {
    std::string r = retry ? "true" : "false";
    std::string out = R"({"object":"zav.payment.failure@1","code":"payment","stage":"redeem","reason":")" + reason +
                      R"(","message":")" + message + R"(","retryable":)" + r + R"(,"recovery":{"class":")" + klass +
                      R"(","actor":")" + actor + R"(","safe_to_retry":)" + r + R"(,"safe_to_requote":)" +
                      (requote ? "true" : "false") + (next ? R"(,"next_action":")" + *next + "\"" : "") + "}" + tail +
                      R"("funds_moved":")" + funds + R"(","prior_payment":")" + prior + R"(","quote_id":"q","tool_id":"t"})";
    return out;
  };
  const std::vector<Case> cases = {
      {RedeemDenialReason{K::UnknownQuote, {}, {}, {}}, rec("unknown_quote", "unknown quote \u2014 no payment exists for this invocation", false, "new_quote_required", "caller_agent", true, "request_new_quote", "no", "none")},
      {RedeemDenialReason{K::BindingMalformed, {}, {}, {}}, rec("binding_malformed", "invocation binding is not a 64-byte signature", false, "caller_configuration_error", "caller_operator", false, "fix_payment_client", "unknown", "unknown")},
      {RedeemDenialReason{K::BindingRejected, {}, {}, {}}, rec("binding_rejected", "invocation binding signature does not verify against the paying identity", false, "security_violation", "caller_operator", false, std::nullopt, "unknown", "unknown")},
      {RedeemDenialReason{K::PayerRecordCorrupt, {}, {}, {}}, rec("payer_record_corrupt", "payer identity corrupt in record", false, "provider_configuration_error", "provider_operator", false, "contact_provider_operator", "unknown", "unknown")},
      {RedeemDenialReason{K::QuoteFrozen, "why", {}, {}}, rec("quote_frozen", "quote is frozen \u2014 nothing serves against it", false, "non_recoverable", "caller_operator", false, std::nullopt, "unknown", "unknown")},
      {RedeemDenialReason{K::NotSettled, {}, {}, {}}, rec("not_settled", "quote is not settled/billed \u2014 the payment never completed", true, "payment_required", "caller_agent", true, "complete_payment", "no", "none")},
      {RedeemDenialReason{K::SettlementPending, {}, {}, {}}, rec("settlement_pending", "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence", true, "automatic_retry", "caller_agent", true, "retry_after_reverification", "unknown", "pending")},
      {RedeemDenialReason{K::WrongToolBinding, {}, "p/echo", "t"}, rec("wrong_tool_binding", "quote is bound to capability `p/echo`, not to tool `t`", false, "security_violation", "caller_operator", false, std::nullopt, "unknown", "unknown")},
      {RedeemDenialReason{K::AlreadyRedeemed, {}, {}, {}}, rec("already_redeemed", "quote already redeemed \u2014 one payment, one serve", false, "new_quote_required", "caller_agent", true, "request_new_quote", "yes", "consumed")},
      {RedeemDenialReason{K::BindingRequired, {}, {}, {}}, rec("binding_required", "this provider requires the invocation binding \u2014 no possession proof was presented", false, "caller_configuration_error", "caller_operator", false, "fix_payment_client", "unknown", "unknown")},
      {std::nullopt, rec("engine_unavailable", "payment engine unavailable (fail-closed)", true, "provider_configuration_error", "provider_operator", true, "retry_later", "unknown", "unknown")},
  };
  for (const Case& c : cases) {
    AdmissionRefusal r = EnginePaymentAdmission::refusal(c.reason, "q", "t");
    EXPECT_EQ(r.schematic.to_json(), c.json);
    auto back = FailureSchematic::from_json(c.json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.schematic);
  }
}

TEST(FailureRecord, AdmissionRecordsAndReading) {
  EXPECT_EQ(FailureSchematic::gate_missing("T").to_json(),
            R"j({"object":"zav.payment.failure@1","code":"payment","stage":"admission","reason":"gate_missing",)j"
            R"j("message":"tool is priced but the provider has no payment gate configured (fail-closed)","retryable":false,)j"
            R"j("recovery":{"class":"provider_configuration_error","actor":"provider_operator","safe_to_retry":false,)j"
            R"j("safe_to_requote":false,"next_action":"configure_payment_gate"},"handler_executed":false,)j"
            R"j("funds_moved":"no","prior_payment":"none","tool_id":"T"})j");
  EXPECT_EQ(FailureSchematic::missing_quote("T").to_json(),
            R"j({"object":"zav.payment.failure@1","code":"payment","stage":"admission","reason":"missing_quote",)j"
            R"j("message":"paid tool invoked without a payment quote header","retryable":false,)j"
            R"j("recovery":{"class":"new_quote_required","actor":"caller_agent","safe_to_retry":false,)j"
            R"j("safe_to_requote":true,"next_action":"request_new_quote"},"handler_executed":false,)j"
            R"j("funds_moved":"no","prior_payment":"none","tool_id":"T"})j");
  const std::string base =
      R"j({"object":"o","code":"c","stage":"s","reason":"odd","message":"m","retryable":false,)j"
      R"j("recovery":{"class":"k","actor":"a","safe_to_retry":false,"safe_to_requote":false,"x":1},)j"
      R"j("handler_executed":false,"funds_moved":"no","prior_payment":"none")j";
  auto extra = FailureSchematic::from_json(base + R"j(,"zeta":{"n":[1]},"alpha":true})j");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->to_json(),
            R"j({"object":"o","code":"c","stage":"s","reason":"odd","message":"m","retryable":false,)j"
            R"j("recovery":{"class":"k","actor":"a","safe_to_retry":false,"safe_to_requote":false},)j"
            R"j("handler_executed":false,"funds_moved":"no","prior_payment":"none","alpha":true,"zeta":{"n":[1]}})j");
  auto missing = FailureSchematic::from_json(R"j({"object":"o","code":"c","stage":"s","reason":"r","message":"m",)j"
                                             R"j("retryable":false,"recovery":{"class":"k","actor":"a","safe_to_retry":false,)j"
                                             R"j("safe_to_requote":false},"funds_moved":"no","prior_payment":"none"})j");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "missing field `handler_executed`");
  auto dup = FailureSchematic::from_json(R"j({"reason":"a","reason":"b"})j");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().description, "duplicate field `reason`");
  // The message cut: at most 512 bytes, never inside a character.
  std::string text(511, 'a');
  text += "\u00e9\u00e9";
  EXPECT_EQ(cut_at_char_boundary(text, 512), std::string(511, 'a'));
  EXPECT_EQ(cut_at_char_boundary(std::string(600, 'b'), 512).size(), 512u);
}

TEST(InvocationBinding, AgreesWithAnIndependentSigner) {
  ZAV_REQUIRE_NODE(node);
  const std::string quote_id = "q\u00e9-1", tool_id = "echo";
  std::string seed(64, '0');
  for (int i = 0; i < 32; ++i) seed[2 * i + 1] = '2';  // keypair(2)
  auto out = run_node(node, "binding.mjs",
                      R"({"seed":")" + seed + R"(","quote_id":")" + quote_id + R"(","tool_id":")" + tool_id + R"("})");
  ASSERT_TRUE(out);
  auto v = parse_json(*out);
  EXPECT_EQ(*v.find("transcript")->as_string(), base::hex::encode(invocation_binding_transcript(quote_id, tool_id)));
  auto sig = base::hex::decode(*v.find("signature")->as_string());
  ASSERT_TRUE(sig && sig->size() == 64);
  EXPECT_EQ(*sig, binding_for(keypair(2), quote_id, tool_id));
  auto t = invocation_binding_transcript(quote_id, tool_id);
  EXPECT_EQ(keypair(2).entity_id().verify_bytes(t, std::span<const uint8_t, 64>(sig->data(), 64)),
            base::VerifyOutcome::Valid);
}

}  // namespace
}  // namespace zav::payments
