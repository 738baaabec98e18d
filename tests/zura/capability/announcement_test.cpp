#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "base/json_reader.h"
#include "test_util.h"
#include "zura/capability/announcement.h"

namespace zav::zura {
namespace {

using test::set_of;
using test::text_of;

// Built independently by fixtures/announcement_fixture.py (JSON by hand,
// Ed25519 from the Python cryptography package).
constexpr std::string_view kPublic = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr std::string_view kSignature =
    "ad736ecbefda77306c85ea1510383a3f022fed45006898d12ab1a7f1ce44648e7d2aae28844be0171941fce0ab0bdcba2510388282"
    "76876e4a3928d737e3de03";
constexpr std::string_view kPayload =
    R"({"node_id":42,"entity_id":"79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664","version":7,)"
    R"("timestamp_ns":1700000000123456789,"ttl_secs":60,"capabilities":{"tags":["gpu","hardware.cpu_cores=8",)"
    R"("hardware.gpu","scope:subnet-local","software.os=linux"],"metadata":{"note":"a\"b\\c\n)" "\xc3\xa9"
    R"(","region":"eu-west"}},"reflex_addr":"127.0.0.1:9000","allowed_nodes":[1,18446744073709551615],)"
    R"("allowed_subnets":[[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]],"allowed_groups":[[171,171,171,171,171,171,)"
    R"(171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171,171]],)"
    R"("owner_cert":"00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950)"
    R"(575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1)"
    R"(d8dfe6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d"})";

std::array<uint8_t, 32> fixture_seed() {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

CapabilityAnnouncement fixture(const EntityKeypair& kp) {
  CapabilityAnnouncement a;
  a.node_id = 42;
  a.entity_id = kp.entity_id();
  a.version = 7;
  a.timestamp_ns = 1700000000123456789ULL;
  a.ttl_secs = 60;
  a.capabilities = CapabilitySet{}
                       .add_tag("software.os=linux")
                       .add_tag("hardware.cpu_cores=8")
                       .add_tag("hardware.gpu")
                       .add_tag("gpu")
                       .with_subnet_local_scope()
                       .with_metadata("region", "eu-west")
                       .with_metadata("note", "a\"b\\c\n\xc3\xa9");
  a.reflex_addr = base::SocketAddr::v4({127, 0, 0, 1}, 9000);
  a.allowed_nodes = {1, UINT64_MAX};
  behavior::SubnetId subnet;
  for (size_t i = 0; i < 16; ++i) subnet.bytes[i] = static_cast<uint8_t>(i);
  a.allowed_subnets = {subnet};
  GroupId group;
  group.bytes.fill(0xAB);
  a.allowed_groups = {group};
  std::array<uint8_t, org::OrgMembershipCert::kSize> cert_bytes{};
  for (size_t i = 0; i < cert_bytes.size(); ++i) cert_bytes[i] = static_cast<uint8_t>(i * 7);
  const auto cert = *org::OrgMembershipCert::from_bytes(cert_bytes);
  a.owner_cert = cert;
  return a;
}

TEST(CapabilityAnnouncement, SignedPayloadMatchesOutsideSigner) {
  auto kp = EntityKeypair::from_bytes(fixture_seed());
  ASSERT_EQ(base::hex::encode(kp.entity_id().bytes()), kPublic);
  CapabilityAnnouncement a = fixture(kp);
  a.hop_count = 3;
  EXPECT_EQ(text_of(a.signed_payload()), kPayload);
  ASSERT_TRUE(a.sign(kp));
  EXPECT_EQ(base::hex::encode(*a.signature), kSignature);
  EXPECT_EQ(a.verify(), AnnouncementVerification::Valid);

  // to_bytes adds the signature and then the hop count after "capabilities".
  std::string want(kPayload);
  want.insert(want.find(",\"reflex_addr\""),
              ",\"signature\":\"" + std::string(kSignature) + "\",\"hop_count\":3");
  EXPECT_EQ(text_of(a.to_bytes()), want);

  auto back = CapabilityAnnouncement::from_json(want);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->verify(), AnnouncementVerification::Valid);

  // Signing again gives the same bytes; a public-only key cannot sign.
  auto first = a.signature;
  ASSERT_TRUE(a.sign(kp));
  EXPECT_EQ(a.signature, first);
  EXPECT_FALSE(a.sign(EntityKeypair::public_only(kp.entity_id())));
  EXPECT_EQ(a.signature, first);
}

TEST(CapabilityAnnouncement, MinimalMembersAndOrderIndependence) {
  auto kp = EntityKeypair::from_bytes(fixture_seed());
  CapabilityAnnouncement a;
  a.node_id = 1;
  a.entity_id = kp.entity_id();
  a.capabilities = CapabilitySet{}.add_tag("b").add_tag("a").add_tag("c");
  EXPECT_EQ(text_of(a.to_bytes()),
            R"({"node_id":1,"entity_id":")" + std::string(kPublic) +
                R"(","version":0,"timestamp_ns":0,"ttl_secs":0,"capabilities":{"tags":["a","b","c"],"metadata":{}}})");
  EXPECT_EQ(a.to_bytes(), a.signed_payload());
  CapabilityAnnouncement b = a;
  b.capabilities = CapabilitySet{}.add_tag("c").add_tag("a").add_tag("b");
  EXPECT_EQ(a.signed_payload(), b.signed_payload());

  a.reflex_addr = base::SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 9, 2);
  EXPECT_NE(text_of(a.to_bytes()).find(R"("reflex_addr":"[2001:db8::1%2]:443")"), std::string::npos);
}

TEST(CapabilityAnnouncement, VerifyOutcomes) {
  auto kp = EntityKeypair::from_bytes(fixture_seed());
  CapabilityAnnouncement a = fixture(kp);
  EXPECT_EQ(a.verify(), AnnouncementVerification::BadSignature);  // unsigned
  ASSERT_TRUE(a.sign(kp));

  CapabilityAnnouncement relayed = a;
  relayed.hop_count = 200;
  EXPECT_EQ(relayed.verify(), AnnouncementVerification::Valid);

  CapabilityAnnouncement changed = a;
  changed.capabilities.metadata["region"] = "eu-east";
  EXPECT_EQ(changed.verify(), AnnouncementVerification::BadSignature);

  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  CapabilityAnnouncement bad_key = a;
  bad_key.entity_id = EntityId(not_a_point);
  EXPECT_EQ(bad_key.verify(), AnnouncementVerification::BadKey);
  bad_key.signature.reset();
  EXPECT_EQ(bad_key.verify(), AnnouncementVerification::BadSignature);

  // Stripping changes the payload only when a reserved key was there.
  CapabilityAnnouncement clean = a;
  clean.strip_reserved_metadata();
  EXPECT_EQ(clean.verify(), AnnouncementVerification::Valid);
  CapabilityAnnouncement placed = fixture(kp);
  for (auto k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "Owner", "owners",
                 "colocate_with"})
    placed.capabilities.metadata[k] = "x";
  ASSERT_TRUE(placed.sign(kp));
  placed.strip_reserved_metadata();
  EXPECT_EQ(placed.verify(), AnnouncementVerification::BadSignature);
  EXPECT_EQ(placed.capabilities.metadata,
            (Metadata{{"Owner", "x"}, {"colocate_with", "x"}, {"note", "a\"b\\c\n\xc3\xa9"}, {"owners", "x"},
                      {"region", "eu-west"}}));
}

TEST(CapabilityAnnouncement, JsonReaderTable) {
  const std::string head = R"({"node_id":1,"entity_id":")" + std::string(kPublic) +
                           R"(","version":2,"timestamp_ns":3,"capabilities":{})";
  const std::string full = head + R"(,"ttl_secs":4)";
  auto sig = [](size_t digits) { return R"(,"signature":")" + std::string(digits, 'a') + "\""; };
  struct Case {
    std::string text;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {full + "}", ""},
      {full + R"(,"signature":null,"reflex_addr":null,"owner_cert":null,"extra":[1]})", ""},
      {full + sig(128) + "}", ""},
      {full + R"(,"signature":")" + std::string(128, 'A') + "\"}", ""},
      {full + R"(,"reflex_addr":"[::ffff:10.0.0.1]:1"})", ""},
      {head + "}", "missing field `ttl_secs`"},
      {full + R"(,"ttl_secs":4})", "duplicate field `ttl_secs`"},
      {full + sig(126) + "}", "signature must be 64 bytes"},
      {full + sig(130) + "}", "signature must be 64 bytes"},
      {full + sig(127) + "}", "Odd number of digits"},
      {full + R"(,"signature":"zz"})", "Invalid character 'z' at position 0"},
      {full + R"(,"hop_count":256})", "expected u8"},
      {full + R"(,"allowed_subnets":[[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]]})", "invalid length 15"},
      {full + R"(,"allowed_subnets":[[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]]})", "invalid length 17"},
      {full + R"(,"allowed_subnets":[[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]]})", "expected u8"},
      {full + R"(,"allowed_groups":[[1]]})", "invalid length 1, expected an array of length 32"},
      {full + R"(,"reflex_addr":"localhost:1"})", "invalid socket address syntax"},
      {full + R"(,"owner_cert":"00"})", "invalid wire format"},
      {R"({"node_id":1,"entity_id":"00","version":2,"timestamp_ns":3,"ttl_secs":4,"capabilities":{}})",
       "entity_id must be 32 bytes"},
      {"7", "expected struct CapabilityAnnouncement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = CapabilityAnnouncement::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().to_string();
      EXPECT_EQ(a->hop_count, 0);
      EXPECT_EQ(a->ttl_secs, 4u);
      EXPECT_TRUE(a->allowed_nodes.empty());
    } else {
      ASSERT_FALSE(a);
      EXPECT_NE(a.error().to_string().find(c.error), std::string::npos) << a.error().to_string();
    }
  }
}

TEST(CapabilityAnnouncement, ReaderSurvivesMutation) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto kp = EntityKeypair::from_bytes(fixture_seed());
  CapabilityAnnouncement a = fixture(kp);
  ASSERT_TRUE(a.sign(kp));
  const std::string text = text_of(a.to_bytes());
  for (int i = 0; i < 3000; ++i) {
    std::string t = text;
    for (int e = 0; e < 3; ++e) {
      size_t at = rng() % t.size();
      if (rng() % 2) {
        t[at] = "{}[],:\"0a9-. "[rng() % 13];
      } else {
        t.erase(at, 1 + rng() % 8);
      }
    }
    if (auto b = CapabilityAnnouncement::from_json(t)) (void)b->verify();
  }
}

TEST(AllowListIds, CompactForms) {
  std::vector<uint8_t> buf;
  base::compact::Writer w(buf);
  behavior::SubnetId s;
  s.bytes.fill(7);
  GroupId g;
  g.bytes.fill(9);
  Signature64 sig;
  sig.fill(5);
  write_subnet_ids(w, {s, s});
  write_group_ids(w, {g});
  write_signature(w, sig);
  ASSERT_EQ(buf.size(), 1 + 32 + 1 + 32 + 1 + 64u);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[33], 1);
  EXPECT_EQ(buf[66], 64);
  base::compact::Reader r(buf);
  EXPECT_EQ(read_subnet_ids(r), (std::vector<behavior::SubnetId>{s, s}));
  EXPECT_EQ(read_group_ids(r), (std::vector<GroupId>{g}));
  EXPECT_EQ(read_signature(r), sig);
  EXPECT_EQ(r.remaining(), 0u);

  // A length prefix of 63 is refused; a forged count fails on the missing
  // ids without allocating for them.
  std::vector<uint8_t> short_sig(64, 1);
  short_sig[0] = 63;
  base::compact::Reader r63(short_sig);
  EXPECT_FALSE(read_signature(r63));
  EXPECT_EQ(r63.offset(), 0u);
  const std::vector<uint8_t> forged = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3};
  base::compact::Reader rf(forged);
  EXPECT_EQ(read_group_ids(rf).error().kind, base::CompactErrorKind::UnexpectedEnd);
  const std::vector<uint8_t> truncated = {0x01, 1, 2, 3};
  base::compact::Reader rt(truncated);
  EXPECT_FALSE(read_subnet_ids(rt));
  EXPECT_NE(s, behavior::SubnetId{});
}

}  // namespace
}  // namespace zav::zura
