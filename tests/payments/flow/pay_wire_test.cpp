// The quote and pay wire: byte-exact bodies of every record and outcome,
// and what the readers accept and refuse.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "payments/flow/pay_wire.h"

namespace zav::payments {
namespace {

namespace j = base::json;

TEST(PayWire, RecordsAreExact) {
  EXPECT_EQ(j::encode(QuoteWireRequest{"cg==", "dA=="}), R"({"request_b64":"cg==","template_b64":"dA=="})");
  EXPECT_EQ(j::encode(QuoteWireResponse{"cQ=="}), R"({"quote_b64":"cQ=="})");
  EXPECT_EQ(j::encode(PayWireRequest{"cQ==", "cA=="}), R"({"quote_b64":"cQ==","payload_b64":"cA=="})");
  auto extra = j::decode<QuoteWireRequest>(R"({"x":[1,{}],"template_b64":"t","request_b64":"r"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (QuoteWireRequest{"r", "t"}));
  auto arr = j::decode<PayWireRequest>(R"(["q","p"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (PayWireRequest{"q", "p"}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"request_b64":"r"})", "missing field `template_b64`"},
      {R"({"request_b64":"r","request_b64":"r","template_b64":"t"})", "duplicate field `request_b64`"},
      {R"({"request_b64":"r","template_b64":"t"} {})", "trailing characters"},
      {R"(["r"])", "struct QuoteWireRequest with 2 elements"},
      {R"(7)", "expected struct QuoteWireRequest"},
  };
  for (const auto& [text, part] : refused) {
    auto r = j::decode<QuoteWireRequest>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(part), std::string::npos) << r.error().to_string();
  }
  auto one = j::decode<QuoteWireResponse>("[]");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().to_string().find("struct QuoteWireResponse with 1 element"), std::string::npos);
  // Base64 of the wire: padded, canonical.
  EXPECT_EQ(base::base64::encode(std::string_view()), "");
  EXPECT_TRUE(base::base64::decode("")->empty());
  EXPECT_EQ(base::base64::encode(std::string_view("A")), "QQ==");
  EXPECT_FALSE(base::base64::decode("QQ"));
}

TEST(PayWire, ResponsesRoundTrip) {
  const std::vector<std::pair<PayResponse, std::string>> cases = {
      {PayServed{"{\"a\":1}", "0xab"}, R"({"status":"served","billing_event":"{\"a\":1}","transaction":"0xab"})"},
      {PayServed{"{}", std::nullopt}, R"({"status":"served","billing_event":"{}","transaction":null})"},
      {PayPendingTier{"Observed", "Final"}, R"({"status":"pending_tier","reached":"Observed","required":"Final"})"},
      {PayRejected{"quote expired"}, R"({"status":"rejected","reason":"quote expired"})"},
      {PayInvalidated{"Reorg"}, R"({"status":"invalidated","reason":"Reorg"})"},
      {PayException{"Overpayment"}, R"({"status":"exception","kind":"Overpayment"})"},
      {PayInProgress{}, R"({"status":"in_progress"})"},
      {PayFailure{true, "m"}, R"({"status":"failure","retryable":true,"message":"m"})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode_pay_response(value), text);
    auto back = decode_pay_response(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
  }
  const std::vector<std::pair<std::string, PayResponse>> read = {
      {R"({"x":1,"status":"in_progress","y":[2]})", PayInProgress{}},
      {R"({"status":"served","billing_event":"{}"})", PayServed{"{}", std::nullopt}},
      {R"({"reason":"Replay","status":"invalidated"})", PayInvalidated{"Replay"}},
      {R"(["served","{}",null])", PayServed{"{}", std::nullopt}},
      {R"(["failure",false,"m"])", PayFailure{false, "m"}},
      {R"(["in_progress"])", PayInProgress{}},
  };
  for (const auto& [text, value] : read) {
    auto r = decode_pay_response(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, value) << text;
  }
}

TEST(PayWire, RefusedResponses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"status":"failure","message":"x"})", "missing field `retryable`"},
      {R"({"status":"settled"})",
       "unknown variant `settled`, expected one of `served`, `pending_tier`, `rejected`, `invalidated`, "
       "`exception`, `in_progress`, `failure`"},
      {R"({"reason":"r"})", "missing field `status`"},
      {R"({"status":"rejected","status":"rejected","reason":"r"})", "duplicate field `status`"},
      {R"({"status":"rejected","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {R"({"status":"failure","retryable":"yes","message":"m"})", "expected a boolean"},
      {R"({"status":"rejected","reason":5})", "expected a string"},
      {R"(["pending_tier","Observed"])", "struct variant PayResponse::PendingTier with 2 elements"},
      {R"(["rejected"])", "struct variant PayResponse::Rejected with 1 element"},
      {R"("served")", "expected internally tagged enum PayResponse"},
      {R"({"status":"in_progress"} x)", "trailing characters"},
  };
  for (const auto& [text, part] : cases) {
    auto r = decode_pay_response(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(part), std::string::npos) << text << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace zav::payments
