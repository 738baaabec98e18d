// The guarded payment HTTP client against a real server on loopback: what
// it sends, what it refuses to reach (counted in accepted connections),
// the body cap and how its failures classify.
#include <gtest/gtest.h>

#include "http_stand_in.h"
#include "payments/facilitator/send_error.h"
#include "payments/flow/guarded_http.h"
#include "support/run.h"

namespace zav::payments {
namespace {

using testing::HttpStandIn;

class GuardedHttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = zav::testing::small_runtime("http", 2);

  base::Result<HttpResponse, HttpError> get(DestinationPolicy p, std::string url, size_t cap = 1 << 20) {
    GuardedHttpConfig cfg;
    cfg.policy = p;
    GuardedHttpClient client(cfg);
    HttpRequest req;
    req.url = std::move(url);
    return zav::testing::run_within(rt_, base::Duration::from_secs(90), client.send(std::move(req), cap));
  }
};

TEST_F(GuardedHttpTest, PlainGetSendsNoExtraHeaders) {
  HttpStandIn server({HttpStandIn::reply(200, "OK", "hello", "X-Thing: v1\r\n")});
  auto r = get(DestinationPolicy::PublicOrLoopback, "http://127.0.0.1:" + std::to_string(server.port()) + "/x?q=1");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("X-THING"), "v1");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_TRUE(req.starts_with("GET /x?q=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nAccept: */*\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;
}

TEST_F(GuardedHttpTest, LoopbackSpellingsNeverConnectUnderPublicOnly) {
  HttpStandIn server({HttpStandIn::reply(200, "OK", "x")});
  const std::string port = std::to_string(server.port());
  for (std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f000001", "[::ffff:127.0.0.1]", "LOCALHOST."}) {
    SCOPED_TRACE(host);
    auto r = get(DestinationPolicy::PublicOnly, "http://" + host + ":" + port + "/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().transport.policy_refusal) << r.error().to_string();
    const FacilitatorError f = map_send_error(r.error().transport);
    EXPECT_EQ(f.kind, FacilitatorErrorKind::Protocol);
    EXPECT_FALSE(f.retryable);
  }
  EXPECT_EQ(server.accepts(), 0);
}

TEST_F(GuardedHttpTest, BodyCap) {
  const std::string ten(10, 'b');
  const std::string chunked11 =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\nbbbbbb\r\n5\r\nbbbbb\r\n0\r\n\r\n";
  const std::string chunked10 =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbbbb\r\n6\r\nbbbbbb\r\n0\r\n\r\n";
  HttpStandIn server({HttpStandIn::reply(200, "OK", ten + "b"), HttpStandIn::reply(200, "OK", ten), chunked10,
                      chunked11});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto declared = get(DestinationPolicy::PublicOrLoopback, url, 10);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().to_string(), "response body exceeded the 10-byte cap");
  auto exact = get(DestinationPolicy::PublicOrLoopback, url, 10);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->body, ten);
  auto in_frames = get(DestinationPolicy::PublicOrLoopback, url, 10);
  ASSERT_TRUE(in_frames) << in_frames.error().to_string();
  EXPECT_EQ(in_frames->body, ten);
  auto over = get(DestinationPolicy::PublicOrLoopback, url, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().too_large_cap, 10u);
}

TEST_F(GuardedHttpTest, RedirectsAreAnswersAndDeadPortsClassify) {
  HttpStandIn server({HttpStandIn::reply(302, "Found", "", "Location: http://127.0.0.1:1/\r\n")});
  auto r = get(DestinationPolicy::PublicOrLoopback, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.accepts(), 1);

  uint16_t dead = 0;
  {
    HttpStandIn gone({HttpStandIn::reply(200, "OK", "")});
    dead = gone.port();
  }
  auto refused = get(DestinationPolicy::PublicOrLoopback, "http://127.0.0.1:" + std::to_string(dead) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().transport.connect_failed) << refused.error().to_string();
  const FacilitatorError f = map_send_error(refused.error().transport);
  EXPECT_EQ(f.kind, FacilitatorErrorKind::Unavailable);
  EXPECT_TRUE(f.retryable);
}

}  // namespace
}  // namespace zav::payments
