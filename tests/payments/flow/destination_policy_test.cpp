// The outbound destination policy: every address range under every level,
// the endpoint and IP-literal checks with their texts, and resolution
// through the system resolver, where numeric spellings of loopback that no
// URL parser reads as an address must still be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payments/flow/destination_policy.h"
#include "support/run.h"

namespace zav::payments {
namespace {

using P = DestinationPolicy;

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(DestinationPolicy, AdmissionTable) {
  struct Case {
    std::string address;
    bool public_only, public_or_loopback, allow_private;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, true, true},      {"127.255.0.1", false, true, true},
      {"::1", false, true, true},            {"::ffff:127.0.0.1", false, true, true},
      {"10.1.2.3", false, false, true},      {"::ffff:10.0.0.1", false, false, true},
      {"172.31.255.255", false, false, true}, {"192.168.1.1", false, false, true},
      {"fd00::1", false, false, true},       {"fec0::1", false, false, true},
      {"100.64.0.1", false, false, false},   {"169.254.1.1", false, false, false},
      {"169.254.0.1", false, false, false},  {"fe80::1", false, false, false},
      {"192.0.2.1", false, false, false},    {"192.88.99.1", false, false, false},
      {"198.18.0.1", false, false, false},   {"198.51.100.7", false, false, false},
      {"203.0.113.5", false, false, false},  {"224.0.0.1", false, false, false},
      {"255.255.255.255", false, false, false}, {"0.0.0.0", false, false, false},
      {"2002::1", false, false, false},      {"64:ff9b::1", false, false, false},
      {"2001:db8::1", false, false, false},  {"2001::1", false, false, false},
      {"2001:2::1", false, false, false},    {"3ff0::1", false, false, false},
      {"::", false, false, false},           {"::10.0.0.1", false, false, false},
      {"ff02::1", false, false, false},
      {"8.8.8.8", true, true, true},         {"100.128.0.1", true, true, true},
      {"172.32.0.1", true, true, true},      {"192.1.0.1", true, true, true},
      {"2606:4700::1", true, true, true},    {"2001:4860::8888", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const IpAddress a = ip(c.address);
    EXPECT_EQ(admits(P::PublicOnly, a), c.public_only);
    EXPECT_EQ(admits(P::PublicOrLoopback, a), c.public_or_loopback);
    EXPECT_EQ(admits(P::AllowPrivate, a), c.allow_private);
    EXPECT_TRUE(admits(P::Unrestricted, a));
  }
  EXPECT_EQ(parse_destination_policy("public_only"), P::PublicOnly);
  EXPECT_EQ(parse_destination_policy("public_or_loopback"), P::PublicOrLoopback);
  EXPECT_EQ(parse_destination_policy("allow_private"), P::AllowPrivate);
  EXPECT_EQ(parse_destination_policy("unrestricted"), std::nullopt);
  EXPECT_EQ(IpAddress::parse("127.1"), std::nullopt);
  EXPECT_EQ(ip("::ffff:10.0.0.1").canonical(), IpAddress::ipv4(10, 0, 0, 1));
}

TEST(DestinationPolicy, SecureEndpoint) {
  const std::string cleartext =
      " is plaintext http to a non-loopback host — refusing to send credentials in cleartext; use https";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://facilitator.example/x", ""},
      {"https://10.0.0.1/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.0.0.1:8080/v", ""},
      {"http://[::1]/", ""},
      {"http://[::1]:9/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"HTTP://127.0.0.1/", ""},
      {"http://localhost/", "endpoint `http://localhost/`" + cleartext},
      {"http://10.0.0.1/", "endpoint `http://10.0.0.1/`" + cleartext},
      {"http://facilitator.example/", "endpoint `http://facilitator.example/`" + cleartext},
      {"http:/no-host", "endpoint `http:/no-host`" + cleartext},
      {"ftp://127.0.0.1/", "endpoint `ftp://127.0.0.1/` uses unsupported scheme `ftp` (want https)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = require_secure_endpoint(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto bad = require_secure_endpoint("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("endpoint `not a url`: ")) << bad.error().to_string();
}

TEST(DestinationPolicy, UrlDestination) {
  for (P p : {P::PublicOnly, P::PublicOrLoopback, P::AllowPrivate, P::Unrestricted}) {
    EXPECT_TRUE(check_url_destination("https://localhost/x", p));
    EXPECT_TRUE(check_url_destination("data:text/plain,hi", p));
  }
  auto r = check_url_destination("http://[::1]:8080/", P::PublicOnly);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "destination policy (public only) refuses the address `::1`");
  r = check_url_destination("https://10.0.0.1/", P::PublicOrLoopback);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "destination policy (public or loopback) refuses the address `10.0.0.1`");
  r = check_url_destination("https://169.254.169.254/latest", P::AllowPrivate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "destination policy (public, loopback, or private) refuses the address `169.254.169.254`");
  EXPECT_TRUE(check_url_destination("https://8.8.8.8/", P::PublicOnly));
  EXPECT_TRUE(check_url_destination("http://[::1]/", P::PublicOrLoopback));
}

TEST(DestinationPolicy, ResolvedAddresses) {
  auto kept = admit_resolved("h.example", {ip("10.0.0.7"), ip("8.8.4.4")}, P::PublicOnly);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<IpAddress>{ip("8.8.4.4")});
  auto none = admit_resolved("h.example", {ip("10.0.0.7")}, P::PublicOnly);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "destination policy (public only) refuses every address `h.example` resolves to: [\"10.0.0.7\"]");
  auto empty = admit_resolved("h.example", {}, P::Unrestricted);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "destination policy (unrestricted) refuses every address `h.example` resolves to: []");
}

TEST(DestinationPolicy, SystemResolverSpellingsOfLoopback) {
  auto rt = zav::testing::small_runtime("resolver", 2);
  const auto limit = base::Duration::from_secs(60);
  GuardedResolver guard(P::PublicOnly);
  // Every one of these reaches loopback; none may be handed to a connect.
  for (std::string host : {"127.0.0.1", "localhost", "127.1", "0x7f000001", "2130706433", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = zav::testing::run_within(rt, limit, guard.resolve(host));
    ASSERT_FALSE(r) << r->front().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with("destination policy (public only) refuses every address `" + host +
                                                  "` resolves to: ["))
        << r.error().to_string();
  }
  GuardedResolver loop(P::PublicOrLoopback);
  auto ok = zav::testing::run_within(rt, limit, loop.resolve("127.1"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->front(), IpAddress::ipv4(127, 0, 0, 1));
  auto failed = zav::testing::run_within(rt, limit, loop.resolve("no-such-host.invalid"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("resolving `no-such-host.invalid`: ")) << failed.error().to_string();
}

}  // namespace
}  // namespace zav::payments
