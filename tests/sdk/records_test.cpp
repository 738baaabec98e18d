// Enrollment records byte for byte, their readers' reasons on every
// truncation, the invite text, the locator, the fingerprint, and the
// challenges against an independent signer.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "sdk/enroll/records.h"
#include "trust_util.h"

namespace zav::sdk::enroll {
namespace {

using Bytes = std::vector<uint8_t>;

struct Build {
  Bytes b;
  Build& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Build& fill(uint8_t v, size_t n) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Build& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Build& bytes(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
};

zura::EntityId id_of(uint8_t v) {
  std::array<uint8_t, 32> a{};
  a.fill(v);
  return zura::EntityId(a);
}
Nonce nonce_of(uint8_t v) {
  Nonce n{};
  n.fill(v);
  return n;
}

InviteToken sample_invite(std::string rendezvous = "127.0.0.1:9|" + std::string(64, 'a') + "|7") {
  return {id_of(0x11), nonce_of(0x22), 0x0102030405060708, std::move(rendezvous)};
}

JoinRequest sample_request() {
  JoinRequest q;
  q.device = id_of(0x33);
  q.nonce = nonce_of(0x22);
  q.root = id_of(0x11);
  q.signature.fill(0x44);
  q.name = "laptop";
  q.tags = {"a", "bc"};
  return q;
}

TEST(EnrollRecords, LayoutsAreByteExact) {
  const InviteToken inv = sample_invite("r");
  EXPECT_EQ(inv.to_bytes(), Build{}.raw("ZMI1").fill(0x11, 32).fill(0x22, 16).le(0x0102030405060708, 8).le(1, 4).raw("r").b);
  const JoinRequest q = sample_request();
  EXPECT_EQ(q.to_bytes(), Build{}
                              .raw("ZMJ1").fill(0x33, 32).fill(0x22, 16).fill(0x11, 32).fill(0x44, 64)
                              .le(6, 4).raw("laptop").le(2, 4).le(1, 4).raw("a").le(2, 4).raw("bc").b);
  RenewalRequest r{id_of(0x33), id_of(0x11), 0x1122334455667788, {}, {9, 8, 7}};
  r.signature.fill(0x55);
  EXPECT_EQ(r.to_bytes(), Build{}.raw("ZMR1").fill(0x33, 32).fill(0x11, 32).le(0x1122334455667788, 8).fill(0x55, 64)
                              .le(3, 4).bytes({9, 8, 7}).b);
  EXPECT_EQ(JoinOutcome::admit({1, 2}).to_bytes(), Build{}.raw("ZMO1").le(0, 1).le(2, 4).bytes({1, 2}).b);
  EXPECT_EQ(JoinOutcome::reject(0x0105, "no").to_bytes(), Build{}.raw("ZMO1").le(1, 1).le(0x0105, 2).le(2, 4).raw("no").b);

  EXPECT_EQ(*InviteToken::from_bytes(inv.to_bytes()), inv);
  EXPECT_EQ(*JoinRequest::from_bytes(q.to_bytes()), q);
  EXPECT_EQ(*RenewalRequest::from_bytes(r.to_bytes()), r);
  EXPECT_EQ(*JoinOutcome::from_bytes(JoinOutcome::reject(5, "m").to_bytes()), JoinOutcome::reject(5, "m"));
}

TEST(EnrollRecords, InviteTextForm) {
  const InviteToken empty = sample_invite("");
  EXPECT_EQ(empty.to_bytes().size(), 64u);
  const std::string text = empty.encode();
  ASSERT_TRUE(text.starts_with("zav-invite:"));
  EXPECT_EQ(text.size() - 11, 86u);
  EXPECT_EQ(*InviteToken::decode(" \n" + text + "\r\n "), empty);

  std::string upper = text;
  for (size_t i = 0; i < 10; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {upper, "malformed invite token: missing zav-invite: prefix"},
      {"zav-invite", "malformed invite token: missing zav-invite: prefix"},
      {text + "==", "malformed invite token: invalid base64"},
      {"zav-invite:", "malformed invite token: truncated"},
      {"zav-invite:" + base::base64::encode_url(Build{}.raw("ZMX1").b), "malformed invite token: bad magic or version"},
  };
  for (const auto& [input, want] : rows) {
    auto r = InviteToken::decode(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().to_string(), want) << input;
  }
}

// Every prefix of a valid record is refused with the reason of the field
// it cuts, and one byte more is "trailing bytes".
TEST(EnrollRecords, ReadersNameTheFieldATruncationCuts) {
  const Bytes inv = sample_invite("xyz").to_bytes();
  const auto invite_reason = [](size_t n) -> std::string {
    if (n < 4) return "truncated";
    if (n < 36) return "truncated root";
    if (n < 52) return "truncated nonce";
    if (n < 60) return "truncated expiry";
    return "bad rendezvous";
  };
  for (size_t n = 0; n < inv.size(); ++n) {
    auto r = InviteToken::from_bytes(std::span(inv).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().reason, invite_reason(n)) << n;
  }
  const Bytes req = sample_request().to_bytes();
  const auto request_reason = [](size_t n) -> std::string {
    if (n < 4) return "truncated";
    if (n < 36) return "truncated device";
    if (n < 52) return "truncated nonce";
    if (n < 84) return "truncated root";
    if (n < 148) return "truncated signature";
    if (n < 158) return "bad name";
    if (n < 162) return "truncated tag count";
    return "bad tag";
  };
  for (size_t n = 0; n < req.size(); ++n) {
    auto r = JoinRequest::from_bytes(std::span(req).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().reason, request_reason(n)) << n;
  }
  RenewalRequest rr{id_of(1), id_of(2), 3, {}, {1, 2, 3}};
  const Bytes ren = rr.to_bytes();
  const auto renewal_reason = [](size_t n) -> std::string {
    if (n < 4) return "truncated";
    if (n < 36) return "truncated device";
    if (n < 68) return "truncated root";
    if (n < 76) return "truncated issued_at";
    if (n < 140) return "truncated signature";
    return "bad chain";
  };
  for (size_t n = 0; n < ren.size(); ++n) {
    auto r = RenewalRequest::from_bytes(std::span(ren).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().reason, renewal_reason(n)) << n;
  }
  const Bytes adm = JoinOutcome::admit({1, 2, 3}).to_bytes();
  const Bytes rej = JoinOutcome::reject(5, "msg").to_bytes();
  const auto outcome_reason = [](size_t n, bool admitted) -> std::string {
    if (n < 4) return "truncated";
    if (n == 4) return "truncated tag";
    if (admitted) return "bad chain";
    if (n < 7) return "truncated code";
    return "bad message";
  };
  for (bool admitted : {true, false}) {
    const Bytes& full = admitted ? adm : rej;
    for (size_t n = 0; n < full.size(); ++n) {
      auto r = JoinOutcome::from_bytes(std::span(full).first(n));
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error().to_string(), "malformed join outcome: " + outcome_reason(n, admitted)) << n;
    }
  }
  for (Bytes full : {inv, req, ren, adm, rej}) {
    full.push_back(0);
    std::string reason;
    if (full[2] == 'I') reason = InviteToken::from_bytes(full).error().reason;
    if (full[2] == 'J') reason = JoinRequest::from_bytes(full).error().reason;
    if (full[2] == 'R') reason = RenewalRequest::from_bytes(full).error().reason;
    if (full[2] == 'O') reason = JoinOutcome::from_bytes(full).error().message;
    EXPECT_EQ(reason, "trailing bytes");
  }
  EXPECT_EQ(JoinOutcome::from_bytes(Build{}.raw("ZMO1").le(2, 1).b).error().message, "unknown outcome tag");
  EXPECT_EQ(JoinRequest::from_bytes(Build{}.raw("ZMJ2").fill(0, 200).b).error().reason, "bad magic or version");
  EXPECT_EQ(InviteToken::from_bytes(Build{}.raw("ZMI1").fill(0, 56).le(1, 4).raw("\xff").b).error().reason,
            "bad rendezvous") << "a rendezvous that is not UTF-8";
}

TEST(EnrollRecords, JoinRequestsHoldAtMost64Tags) {
  JoinRequest q = sample_request();
  q.tags.assign(64, "t");
  EXPECT_TRUE(JoinRequest::from_bytes(q.to_bytes()));
  q.tags.assign(65, "t");
  EXPECT_EQ(JoinRequest::from_bytes(q.to_bytes()).error().to_string(), "malformed join request: too many tags");
  // A count far above what the bytes hold is refused before any tag is read.
  Bytes huge = sample_request().to_bytes();
  huge.resize(158);
  for (uint8_t b : {0xff, 0xff, 0xff, 0xff}) huge.push_back(b);
  EXPECT_EQ(JoinRequest::from_bytes(huge).error().reason, "too many tags");
}

TEST(EnrollRecords, TheSelfSignatureCoversEveryField) {
  const auto device = zura::EntityKeypair::generate();
  JoinRequest q = sample_request();
  q.device = device.entity_id();
  q.signature = device.sign(join_challenge(q.device, q.name, q.tags, q.nonce, q.root));
  ASSERT_TRUE(q.verify_self_signature());
  const std::vector<std::function<void(JoinRequest&)>> tamper = {
      [](JoinRequest& x) { x.name += "!"; },
      [](JoinRequest& x) { x.tags[1] = "bd"; },
      [](JoinRequest& x) { x.nonce[3] ^= 1; },
      [](JoinRequest& x) { x.root = id_of(0x12); },
      [](JoinRequest& x) { x.device = zura::EntityKeypair::generate().entity_id(); },
  };
  for (const auto& t : tamper) {
    JoinRequest copy = q;
    t(copy);
    EXPECT_EQ(copy.verify_self_signature().error().to_string(),
              "join request signature invalid: the device does not hold the presented key");
  }
  EXPECT_EQ(renewal_challenge(q.device, Bytes(10, 1), q.root, 5).size(), 122u + 10);
}

TEST(EnrollRecords, RendezvousLocators) {
  const std::string key(64, 'A');
  auto r = Rendezvous::decode("127.0.0.1:4000|" + key + "|+42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, "127.0.0.1:4000");
  EXPECT_EQ(r->key[0], 0xAA);
  EXPECT_EQ(r->node_id, 42u);
  EXPECT_EQ(r->to_string(), "127.0.0.1:4000|" + std::string(64, 'a') + "|42");
  for (const std::string& bad : {"a|" + key.substr(1) + "|1", "|" + key + "|1", "a|" + key + "|-1",
                                 "a|" + key + "|1|x", "a|" + key, "a|" + key + "|18446744073709551616"}) {
    EXPECT_FALSE(Rendezvous::decode(bad)) << bad;
  }
}

TEST(EnrollRecords, FingerprintIsFixedAndGrouped) {
  const std::string f = fingerprint(id_of(0x11));
  EXPECT_EQ(f.size(), 19u);
  EXPECT_EQ(f[4], '-');
  EXPECT_EQ(f[9], '-');
  EXPECT_EQ(f[14], '-');
  EXPECT_EQ(f, fingerprint(id_of(0x11)));
  EXPECT_NE(f, fingerprint(id_of(0x12)));
  // BLAKE3("zav-mesh root-fingerprint v1" || 32 zero bytes) is 9a180378b9873f45...
  EXPECT_EQ(fingerprint(id_of(0)), "9A18-0378-B987-3F45");
}

TEST(EnrollRecords, OutcomesTurnIntoChainsOnlyForThisDeviceAndRoot) {
  const Identity root = Identity::from_keypair(zura::EntityKeypair::generate());
  const auto device = zura::EntityKeypair::generate().entity_id();
  auto chain = DelegationChain::derive_device(root, device, 60, 1);
  ASSERT_TRUE(chain);
  const JoinOutcome ok = JoinOutcome::admit(chain->to_bytes());
  EXPECT_TRUE(ok.into_chain(device, root.entity_id()));
  EXPECT_EQ(ok.into_chain(device, id_of(9)).error().to_string(),
            "the admitted delegation does not anchor at the invited mesh root / this device");
  EXPECT_EQ(ok.into_chain(id_of(9), root.entity_id()).error().kind, JoinErrorKind::Untrusted);
  EXPECT_EQ(JoinOutcome::admit({1, 2}).into_chain(device, root.entity_id()).error().to_string(),
            "the admitted delegation is malformed: invalid token format");
  EXPECT_EQ(JoinOutcome::reject(5, "invite already used (single-use)").into_chain(device, root.entity_id()).error().to_string(),
            "enrollment rejected (code 5): invite already used (single-use)");
}

TEST(EnrollRecords, ErrorTexts) {
  using K = EnrollmentErrorKind;
  const std::vector<std::pair<EnrollmentError, std::string>> rows = {
      {EnrollmentError::malformed_invite("truncated"), "malformed invite token: truncated"},
      {EnrollmentError::malformed_request("chain"), "malformed join request: chain"},
      {EnrollmentError::of(K::InviteExpired), "invite has expired"},
      {EnrollmentError::of(K::WrongNonce), "join request presents the wrong invite nonce"},
      {EnrollmentError::of(K::WrongRoot), "invite/request targets a different mesh root"},
      {EnrollmentError::of(K::InviteUsed), "invite already used (single-use)"},
      {EnrollmentError::of(K::LedgerSaturated), "invite ledger saturated; retry after outstanding invites expire"},
      {EnrollmentError::of(K::NotRenewable), "the presented grant is not renewable (revoked, expired, or wrong mesh)"},
      {EnrollmentError::of(K::StaleRenewal), "renewal request is stale or future-dated; retry with a fresh request"},
      {EnrollmentError{K::Token, {}, {zura::TokenErrorKind::ZeroTtl}}, "token TTL must be > 0 seconds"},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(e.to_string(), text);
}

}  // namespace
}  // namespace zav::sdk::enroll
