#include <gtest/gtest.h>

#include "base/hex.h"
#include "zura/transport/traversal_error.h"
#include "zura/transport/traversal_msg.h"
#include "zura/transport/traversal_stats.h"

namespace zav::zura {
namespace {

std::string hex(std::span<const uint8_t> b) { return base::hex::encode(b); }

const std::array<uint8_t, 16> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};

TEST(TraversalMsg, AddressForm) {
  std::vector<uint8_t> buf = {0xFF};
  encode_addr(buf, base::SocketAddr::v4({192, 0, 2, 1}, 443));
  EXPECT_EQ(hex(buf), "ff" "04c0000201" "000000000000000000000000" "01bb");

  auto v6 = base::SocketAddr::v6(kV6, 8080, 0x12345, 7);
  auto form = reflex::encode_response(v6);
  EXPECT_EQ(hex(form), "06" "20010db8000000000000000000000042" "1f90");
  auto back = reflex::decode_response(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base::SocketAddr::v6(kV6, 8080)) << "flow info and scope id are not carried";

  auto v4 = reflex::encode_response(base::SocketAddr::v4({10, 1, 2, 3}, 1));
  v4[10] = 0xAA;  // bytes 5..16 of an IPv4 form are ignored
  EXPECT_EQ(*decode_addr(v4), base::SocketAddr::v4({10, 1, 2, 3}, 1));
  for (size_t len : {18u, 20u}) {
    std::vector<uint8_t> odd(len, 0);
    odd[0] = 4;
    EXPECT_FALSE(reflex::decode_response(odd)) << len;
  }
  for (uint8_t fam : {0, 5, 7}) {
    auto f = form;
    f[0] = fam;
    EXPECT_FALSE(decode_addr(f)) << int(fam);
  }
}

TEST(TraversalMsg, GoldenBytesAndRoundTrip) {
  const base::SocketAddr a = base::SocketAddr::v4({198, 51, 100, 7}, 0x1234);
  struct Case {
    RendezvousMsg msg;
    const char* bytes;
  };
  const std::vector<Case> cases = {
      {{PunchRequest{0x0102030405060708, 0xAABBCCDD, a}},
       "01" "0102030405060708" "aabbccdd" "04c6336407000000000000000000000000" "1234"},
      {{PunchIntroduce{0x1112131415161718, base::SocketAddr::v6(kV6, 443), 0x0000018F00000001}},
       "02" "1112131415161718" "0620010db8000000000000000000000042" "01bb" "0000018f00000001"},
      {{PunchAck{0x0A, 0x0B, 0}}, "03" "000000000000000a" "000000000000000b" "00000000"},
      {{PunchReject{0xFFFFFFFFFFFFFFFE, 0x01020304, 3}}, "04" "fffffffffffffffe" "01020304" "03"},
  };
  const size_t sizes[] = {kPunchRequestSize, kPunchIntroduceSize, kPunchAckSize, kPunchRejectSize};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto enc = cases[i].msg.encode();
    EXPECT_EQ(hex(enc), cases[i].bytes) << i;
    EXPECT_EQ(enc.size(), sizes[i]);
    EXPECT_EQ(enc.capacity(), sizes[i]) << "allocated at its final length";
    auto dec = RendezvousMsg::decode(enc);
    ASSERT_TRUE(dec) << i;
    EXPECT_EQ(*dec, cases[i].msg) << i;
    // One byte short or long is no message.
    auto longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(RendezvousMsg::decode(longer)) << i;
    EXPECT_FALSE(RendezvousMsg::decode(std::span(enc).first(enc.size() - 1))) << i;
  }
  EXPECT_FALSE(RendezvousMsg::decode({}));
  for (uint8_t tag : {0, 5, 0xFF}) {
    std::vector<uint8_t> m(32, 0);
    m[0] = tag;
    EXPECT_FALSE(RendezvousMsg::decode(m)) << int(tag);
  }
  auto bad_family = cases[0].msg.encode();
  bad_family[13] = 5;
  EXPECT_FALSE(RendezvousMsg::decode(bad_family));
}

TEST(TraversalMsg, RejectReasonTexts) {
  const std::pair<uint8_t, const char*> table[] = {
      {0, "unspecified"},      {1, "rate-limited"},     {2, "unknown-target-reflex"},
      {3, "no-session-with-target"}, {4, "reflex-mismatch"}, {7, "unspecified"},
      {255, "unspecified"}};
  for (auto [reason, text] : table) EXPECT_EQ(punch_reject_reason_text(reason), text);
}

TEST(TraversalErrorTest, DisplayTexts) {
  const std::pair<TraversalError, const char*> table[] = {
      {TraversalError::reflex_timeout(), "reflex-timeout"},
      {TraversalError::peer_not_reachable(), "peer-not-reachable"},
      {TraversalError::transport("send failed: x"), "transport: send failed: x"},
      {TraversalError::rendezvous_no_relay(), "rendezvous-no-relay"},
      {TraversalError::rendezvous_rejected("rate-limited"), "rendezvous-rejected: rate-limited"},
      {TraversalError::punch_failed(), "punch-failed"},
      {TraversalError::port_map_unavailable(), "port-map-unavailable"},
      {TraversalError::unsupported(), "unsupported"},
  };
  for (const auto& [e, text] : table) EXPECT_EQ(e.to_string(), text);
}

TEST(TraversalStats, SnapshotOrderAndFailedClamp) {
  TraversalStats s;
  s.punches_attempted = 5;
  s.punches_succeeded = 2;
  s.relay_fallbacks = 1;
  s.upgrades_deferred_busy = 9;
  auto snap = s.snapshot();
  EXPECT_EQ(snap.punches_failed, 3u);
  EXPECT_EQ(snap.upgrades_deferred_busy, 9u);
  EXPECT_FALSE(snap.port_mapping_external);
  s.punches_succeeded = 8;
  s.port_mapping_external.store(std::make_shared<const base::SocketAddr>(base::SocketAddr::v4({1, 2, 3, 4}, 5)));
  snap = s.snapshot();
  EXPECT_EQ(snap.punches_failed, 0u);
  EXPECT_EQ(snap.port_mapping_external->to_string(), "1.2.3.4:5");
  EXPECT_EQ(base::SocketAddr::v6(kV6, 443).to_string(), "[2001:db8::42]:443");
}

}  // namespace
}  // namespace zav::zura
