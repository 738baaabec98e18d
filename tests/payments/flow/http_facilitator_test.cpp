// The HTTP facilitator client against a scripted server on loopback: the
// exact requests it sends, and how answers and failures come back.
#include <gtest/gtest.h>

#include "http_stand_in.h"
#include "payments/flow/http_facilitator.h"
#include "payments/payments_test_util.h"
#include "support/run.h"

namespace zav::payments {
namespace {

using testing::HttpStandIn;

// Spacing and member order that a re-serialisation would lose.
constexpr std::string_view kRequirements =
    R"( {"scheme":"exact", "network":"eip155:84532","amount":"10000","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":  60,"extra":{"version":"2","name":"USDC"}} )";

X402Carry<PaymentPayload> payload_for(const X402Carry<PaymentRequirements>& req) {
  auto p = X402Carry<PaymentPayload>::from_bytes(R"({"x402Version":2, "accepted":)" + req.bytes() +
                                                 R"(,"payload":{"signature":"0x01"}})");
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : X402Carry<PaymentPayload>();
}

class HttpFacilitatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("facilitator", 2);
  X402Carry<PaymentRequirements> req_ = testing::requirements_carry(kRequirements);
  X402Carry<PaymentPayload> payload_ = payload_for(req_);

  HttpFacilitator facilitator(const HttpStandIn& server, std::shared_ptr<AuthProvider> auth,
                              std::string suffix = "/base//") {
    GuardedHttpConfig cfg;
    cfg.policy = DestinationPolicy::AllowPrivate;
    return HttpFacilitator("http://127.0.0.1:" + std::to_string(server.port()) + suffix,
                           std::make_shared<GuardedHttpClient>(cfg), std::move(auth));
  }
  template <class T>
  T run(rt::Task<T> t) {
    return zav::testing::run_within(rt_, base::Duration::from_secs(90), std::move(t));
  }
};

TEST_F(HttpFacilitatorTest, RequestsAreExact) {
  HttpStandIn server({HttpStandIn::reply(200, "OK", R"({"isValid":true})"),
                      HttpStandIn::reply(200, "OK", R"({"success":true,"transaction":"0xab","network":"eip155:84532"})"),
                      HttpStandIn::reply(200, "OK", R"({"kinds":[)"
                                                    R"({"x402Version":1,"scheme":"exact","network":"a"},)"
                                                    R"({"x402Version":2,"scheme":"exact","network":"b"},)"
                                                    R"({"x402Version":2,"scheme":"exact","network":"b"}]})")});
  auto f = facilitator(server, std::make_shared<BearerAuth>(""));
  EXPECT_EQ(f.reference().endpoint, "http://127.0.0.1:" + std::to_string(server.port()) + "/base");
  auto v = run(f.verify(payload_, req_));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(v->document().is_valid);
  EXPECT_EQ(v->bytes(), R"({"isValid":true})");
  ASSERT_TRUE(run(f.settle(payload_, req_)));
  auto pairs = run(f.supported_pairs());
  ASSERT_TRUE(pairs) << pairs.error().to_string();
  ASSERT_TRUE(*pairs);
  EXPECT_EQ(**pairs, (std::vector<SupportedPair>{{"exact", "b"}, {"exact", "b"}}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string trimmed_req = std::string(kRequirements.substr(1, kRequirements.size() - 2));
  const std::string body = R"({"x402Version":2,"paymentPayload":)" + payload_.bytes() +
                           R"(,"paymentRequirements":)" + trimmed_req + "}";
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& r = reqs[i];
    EXPECT_TRUE(r.starts_with(i == 0 ? "POST /base/verify HTTP/1.1\r\n" : "POST /base/settle HTTP/1.1\r\n")) << r;
    const size_t ct = r.find("\r\ncontent-type: application/json\r\n");
    const size_t auth = r.find("\r\nauthorization: Bearer \r\n");
    ASSERT_NE(ct, std::string::npos) << r;
    ASSERT_NE(auth, std::string::npos) << r;
    EXPECT_LT(ct, auth);
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + body)) << r;
  }
  EXPECT_TRUE(reqs[2].starts_with("GET /base/supported HTTP/1.1\r\n")) << reqs[2];
  EXPECT_EQ(reqs[2].find("content-type"), std::string::npos);
}

TEST_F(HttpFacilitatorTest, AnswersAndFailures) {
  const std::string cap(kFacilitatorBodyCap, ' ');
  HttpStandIn server({
      HttpStandIn::reply(503, "Service Unavailable", "busy"),
      HttpStandIn::reply(404, "Not Found", std::string(300, 'x')),
      HttpStandIn::reply(200, "OK", R"({"isValid":true})" + cap.substr(16)),
      HttpStandIn::reply(200, "OK", R"({"isValid":true})" + cap.substr(15)),
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\nConnection: close\r\n\r\n{}",
      HttpStandIn::reply(200, "OK", "not json"),
      HttpStandIn::reply(200, "OK", R"({"isValid":false,"invalidReason":"insufficient_funds"})"),
      HttpStandIn::reply(200, "OK", R"({"extensions":[]})"),
      HttpStandIn::reply(200, "OK", R"({"kinds":[]})"),
  });
  auto f = facilitator(server, std::make_shared<NoAuth>(), "");
  auto busy = run(f.verify(payload_, req_));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, FacilitatorErrorKind::Unavailable);
  EXPECT_TRUE(busy.error().retryable);
  auto missing = run(f.settle(payload_, req_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "facilitator Rejected (retryable=false): /settle -> 404 Not Found: " + std::string(256, 'x'));
  auto exact = run(f.verify(payload_, req_));
  EXPECT_TRUE(exact) << exact.error().to_string();
  const std::string over = "facilitator Protocol (retryable=false): facilitator response body exceeded the 4194304-byte cap";
  auto plus_one = run(f.verify(payload_, req_));
  ASSERT_FALSE(plus_one);
  EXPECT_EQ(plus_one.error().to_string(), over);
  auto declared = run(f.verify(payload_, req_));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().to_string(), over);
  auto garbled = run(f.verify(payload_, req_));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message.starts_with("/verify response: ")) << garbled.error().to_string();
  auto invalid = run(f.verify(payload_, req_));
  ASSERT_TRUE(invalid) << invalid.error().to_string();
  EXPECT_FALSE(invalid->document().is_valid);
  auto no_kinds = run(f.supported_pairs());
  ASSERT_FALSE(no_kinds);
  EXPECT_TRUE(no_kinds.error().message.starts_with("/supported decode: missing field `kinds`")) << no_kinds.error().message;
  auto empty = run(f.supported_pairs());
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(server.accepts(), 9);
}

}  // namespace
}  // namespace zav::payments
