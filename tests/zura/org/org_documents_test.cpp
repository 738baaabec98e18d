// Org documents, call bindings and proofs, byte for byte against goldens
// that make_goldens.py derives with python3-cryptography and b3sum from the
// same seeds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/ed25519.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "zura/org/call_proof.h"
#include "org_fixture.h"

namespace zav::zura::org {
namespace {

using namespace org_fixture;

std::map<std::string, std::string> load_goldens() {
  std::ifstream in(std::string(ZAV_TESTDATA_DIR) + "/org/documents.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, a, b;
    ls >> name >> a;
    if (ls >> b) a = b;  // "name length hex"
    out[name] = a;
  }
  return out;
}

const std::map<std::string, std::string>& goldens() {
  static const auto g = load_goldens();
  return g;
}

std::string hex(std::span<const uint8_t> b) { return base::hex::encode(b); }

TEST(OrgDocuments, MatchIndependentlyBuiltGoldens) {
  const Documents d;
  const auto& g = goldens();
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(hex(d.capability.bytes), g.at("capability"));
  EXPECT_EQ(hex(d.cert.to_bytes()), g.at("cert"));
  EXPECT_EQ(d.cert.to_hex(), g.at("cert"));
  EXPECT_EQ(hex(d.dispatcher.to_bytes()), g.at("dispatcher"));
  EXPECT_EQ(hex(d.grant.to_bytes()), g.at("grant"));
  for (bool with_grant : {false, true}) {
    const std::string n = with_grant ? "granted" : "plain";
    const auto p = d.proof(with_grant);
    const auto b = d.binding(p);
    EXPECT_EQ(hex(b.transcript()), g.at("transcript_" + n));
    EXPECT_EQ(hex(b.transcript_hash()), g.at("transcript_hash_" + n));
    const auto wire = p.encode();
    EXPECT_EQ(hex(wire), g.at("proof_" + n));
    EXPECT_EQ(wire.size(), with_grant ? 740u : 420u);
    auto back = OrgCallProof::decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(b.verify(p.signature));
  }
  // The documents decode back to themselves.
  EXPECT_EQ(*OrgMembershipCert::from_bytes(d.cert.to_bytes()), d.cert);
  EXPECT_EQ(*OrgDispatcherGrant::from_bytes(d.dispatcher.to_bytes()), d.dispatcher);
  EXPECT_EQ(*OrgCapabilityGrant::from_bytes(d.grant.to_bytes()), d.grant);
  auto file = base::hex::decode(g.at("audience_file"));
  auto secret = OrgAudienceSecret::decode_config(*file);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->matches_grant(d.grant));
  EXPECT_TRUE(d.cert.is_valid_at_with_skew(kNb, 0));
  EXPECT_TRUE(d.dispatcher.is_valid_at_with_skew(kNb, 0));
  EXPECT_TRUE(d.grant.is_valid_at_with_skew(kNb, 0));
}

TEST(OrgDocuments, ErrorTextsAreFixed) {
  const std::pair<OrgError, std::string_view> rows[] = {
      {OrgError::InvalidWireFormat, "invalid wire format"},
      {OrgError::InvalidOrgPublicKey, "invalid org public key"},
      {OrgError::InvalidSignature, "invalid signature"},
      {OrgError::CertTtlZero, "certificate TTL is zero"},
      {OrgError::CertWindowTooLong, "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
      {OrgError::CertWindowReversed, "certificate validity window is zero or reversed (not_after <= not_before)"},
      {OrgError::SkewTooLarge, "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {OrgError::CertNotYetValid, "certificate not yet valid"},
      {OrgError::CertExpired, "certificate expired"},
      {OrgError::RevocationBundleTooLarge, "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE"},
      {OrgError::RevocationBundleUnordered, "revocation bundle floors are not in canonical order"},
      {OrgError::GrantIdZero, "grant_id zero is reserved (owner-audience sentinel)"},
      {OrgError::GrantDiscoverBindingMismatch, "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present"},
      {OrgError::GrantUnknownRights, "grant rights carry unknown bits"},
      {OrgError::GrantRightsEmpty, "grant rights are empty"},
      {OrgError::GrantAnyNodeForeignOrg, "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)"},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(to_string(e), text) << debug_name(e);
  EXPECT_EQ(to_string(OrgError::GrantDiscoverBindingMismatch).size(), 64u);
}

TEST(OrgDocuments, CertificateChecksInOrder) {
  Documents d;
  auto err = [](const OrgMembershipCert& c, uint64_t now, uint64_t skew) {
    auto r = c.is_valid_at_with_skew(now, skew);
    return r ? std::string("ok") : std::string(debug_name(r.error()));
  };
  EXPECT_EQ(err(d.cert, kNb, 301), "SkewTooLarge");
  auto c = d.cert;
  c.not_after = c.not_before;
  EXPECT_EQ(err(c, kNb, 0), "CertWindowReversed");
  c = d.cert;
  c.not_after = c.not_before + kMaxOrgCertTtlSecs;
  c.signature = d.keys.org_a.sign(c.signing_input());
  EXPECT_EQ(err(c, kNb, 0), "ok");
  c.not_after += 1;
  c.signature = d.keys.org_a.sign(c.signing_input());
  EXPECT_EQ(err(c, kNb, 0), "CertWindowTooLong");
  c = d.cert;
  c.org_id.bytes.fill(0);
  c.org_id.bytes[0] = 2;  // y = 2 is not on the curve
  EXPECT_EQ(err(c, kNb, 0), "InvalidOrgPublicKey");
  c = d.cert;
  c.member_generation += 1;
  EXPECT_EQ(err(c, kNb, 0), "InvalidSignature");
  c = d.cert;
  c.nonce ^= 1;
  EXPECT_EQ(err(c, kNb, 0), "InvalidSignature");

  EXPECT_EQ(OrgMembershipCert::from_bytes(std::vector<uint8_t>(155)).error(), OrgError::InvalidWireFormat);
  std::vector<uint8_t> compact;
  d.cert.write_compact(compact);
  EXPECT_EQ(compact.size(), 158u);
  EXPECT_EQ(compact[0], 0x9C);
  EXPECT_EQ(compact[1], 0x01);
  EXPECT_EQ(OrgMembershipCert::from_hex(std::string(310, 'a')).error(), "invalid wire format");
  EXPECT_EQ(OrgMembershipCert::from_hex(std::string(314, 'a')).error(), "invalid wire format");
  EXPECT_EQ(OrgMembershipCert::from_hex(std::string(311, 'a')).error(), "Odd number of digits");
  std::string upper = d.cert.to_hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*OrgMembershipCert::from_hex(upper), d.cert);
  EXPECT_EQ(OrgId::from_hex(std::string(62, '0')).error(), "org_id must be 32 bytes");
  EXPECT_EQ(d.cert.org_id.debug_string(), "OrgId(" + hex(d.cert.org_id.bytes).substr(0, 16) + "...)");
}

// Every boundary of the shared window rule, for a certificate and both
// grant kinds, with the u64 extremes.
TEST(OrgDocuments, ValidityWindowTable) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Row {
    uint64_t nb, na, now, skew;
    const char* want;
  };
  const Row rows[] = {
      {1000, 2000, 1000, 0, "ok"},
      {1000, 2000, 999, 0, "CertNotYetValid"},
      {1000, 2000, 1999, 0, "ok"},
      {1000, 2000, 2000, 0, "CertExpired"},
      {1000, 2000, 700, 300, "ok"},
      {1000, 2000, 699, 300, "CertNotYetValid"},
      {1000, 2000, 2299, 300, "ok"},
      {1000, 2000, 2300, 300, "CertExpired"},
      {100, 2000, 0, 300, "ok"},  // the lower bound saturates at 0
      {kMax - 1000, kMax - 1, kMax - 1, 0, "CertExpired"},
      {kMax - 1000, kMax - 1, kMax - 2, 0, "ok"},
      {kMax - 1000, kMax - 1, kMax - 1, 300, "ok"},
      {kMax - 1000, kMax - 1, kMax, 300, "CertExpired"},  // the bound saturates at kMax, exclusive
      {0, 1, 0, 0, "ok"},
      {0, 1, kMax, 300, "CertExpired"},
  };
  for (const auto& r : rows) {
    OrgError why{};
    const bool ok = window_admits(r.nb, r.na, r.now, r.skew, why);
    EXPECT_EQ(ok ? std::string("ok") : std::string(debug_name(why)), r.want)
        << r.nb << ".." << r.na << " at " << r.now << " skew " << r.skew;
  }
  // The documents apply the same rule after their own checks.
  Documents d;
  auto cert = d.cert;
  for (const auto& r : rows) {
    if (r.na - r.nb > kMaxGrantTtlSecs) continue;
    cert.not_before = r.nb;
    cert.not_after = r.na;
    d.cert = cert;
    d.resign_cert();
    auto cr = d.cert.is_valid_at_with_skew(r.now, r.skew);
    EXPECT_EQ(cr ? std::string("ok") : std::string(debug_name(cr.error())), r.want);
    d.grant.not_before = r.nb;
    d.grant.not_after = r.na;
    d.resign_grant();
    auto gr = d.grant.is_valid_at_with_skew(r.now, r.skew);
    EXPECT_EQ(gr ? std::string("ok") : std::string(debug_name(gr.error())), r.want);
    d.dispatcher.not_before = r.nb;
    d.dispatcher.not_after = r.na;
    d.dispatcher.signature = d.keys.org_a.sign(d.dispatcher.signing_input());
    auto dr = d.dispatcher.is_valid_at_with_skew(r.now, r.skew);
    EXPECT_EQ(dr ? std::string("ok") : std::string(debug_name(dr.error())), r.want);
  }
}

TEST(OrgDocuments, GrantStructureChecks) {
  const Documents d;
  const auto good = d.grant.to_bytes();
  auto decode_err = [](std::span<const uint8_t> b) {
    auto r = OrgCapabilityGrant::from_bytes(b);
    return r ? std::string("ok") : std::string(debug_name(r.error()));
  };
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return decode_err(b);
  };
  EXPECT_EQ(decode_err(std::span(good).first(317)), "InvalidWireFormat");
  EXPECT_EQ(decode_err(std::vector<uint8_t>(319)), "InvalidWireFormat");
  EXPECT_EQ(with([](auto& b) { std::fill(b.begin(), b.begin() + 32, 0); b[128] = 0; }), "GrantIdZero");
  EXPECT_EQ(with([](auto& b) { b[128] = 0; }), "GrantRightsEmpty");
  EXPECT_EQ(with([](auto& b) { b[128] = 4; }), "GrantUnknownRights");
  EXPECT_EQ(with([](auto& b) { b[132] = 3; }), "InvalidWireFormat");
  EXPECT_EQ(with([](auto& b) { b[165] = 2; }), "InvalidWireFormat");
  EXPECT_EQ(with([](auto& b) { b[128] = 2; }), "GrantDiscoverBindingMismatch");  // a binding without DISCOVER
  EXPECT_EQ(with([](auto& b) {
              b[165] = 0;
              std::fill(b.begin() + 166, b.begin() + 230, 0);
            }),
            "GrantDiscoverBindingMismatch");  // DISCOVER without a binding
  EXPECT_EQ(with([](auto& b) {
              b[165] = 0;
              std::fill(b.begin() + 166, b.begin() + 230, 0);
              b[200] = 1;
            }),
            "InvalidWireFormat");
  EXPECT_EQ(with([](auto& b) {
              b[128] = 2;
              b[165] = 0;
              std::fill(b.begin() + 166, b.begin() + 230, 0);
            }),
            "ok");
  EXPECT_EQ(with([](auto& b) { b[132] = 2; }), "GrantAnyNodeForeignOrg");

  Documents w;
  w.grant.not_after = w.grant.not_before + kMaxGrantTtlSecs;
  w.resign_grant();
  EXPECT_TRUE(w.grant.verify());
  w.grant.not_after += 1;
  w.resign_grant();
  EXPECT_EQ(w.grant.verify().error(), OrgError::CertWindowTooLong);
  w = Documents{};
  w.grant.target = GrantTargetAnyNodeOwnedBy{w.grant.grantee_org};
  w.resign_grant();
  EXPECT_EQ(w.grant.verify().error(), OrgError::GrantAnyNodeForeignOrg);
  w = Documents{};
  w.grant.nonce += 1;
  EXPECT_EQ(w.grant.verify().error(), OrgError::InvalidSignature);

  auto disp = d.dispatcher;
  disp.scope = DispatcherScopeAny{};
  auto db = disp.to_bytes();
  EXPECT_TRUE(OrgDispatcherGrant::from_bytes(db));
  db[80] = 1;
  EXPECT_FALSE(OrgDispatcherGrant::from_bytes(db));
  db = disp.to_bytes();
  db[64] = 3;
  EXPECT_FALSE(OrgDispatcherGrant::from_bytes(db));

  EXPECT_NE(CapabilityAuthorityId::for_tag("zrpc:echo"), CapabilityAuthorityId::for_tag("zrpc:echo "));
}

TEST(OrgDocuments, AudienceSecretFile) {
  const Documents d;
  auto file = *base::hex::decode(goldens().at("audience_file"));
  EXPECT_FALSE(OrgAudienceSecret::decode_config(std::span(file).first(96)));
  auto longer = file;
  longer.push_back(0);
  EXPECT_FALSE(OrgAudienceSecret::decode_config(longer));
  for (uint8_t version : {0, 2}) {
    auto f = file;
    f[0] = version;
    EXPECT_FALSE(OrgAudienceSecret::decode_config(f));
  }
  auto zero_id = file;
  std::fill(zero_id.begin() + 1, zero_id.begin() + 33, 0);
  EXPECT_FALSE(OrgAudienceSecret::decode_config(zero_id));

  auto s = *OrgAudienceSecret::decode_config(file);
  auto g = d.grant;
  g.discovery.reset();
  EXPECT_FALSE(s.matches_grant(g));
  g = d.grant;
  g.discovery->audience_commitment[0] ^= 1;
  EXPECT_FALSE(s.matches_grant(g));
  g = d.grant;
  g.grant_id[0] ^= 1;
  EXPECT_FALSE(s.matches_grant(g));
  std::ostringstream os;
  os << s.secret;
  EXPECT_EQ(os.str().find("3333"), std::string::npos);
}

TEST(OrgDocuments, ProofDecoding) {
  const Documents d;
  const auto wire = d.proof(true).encode();
  // Bytes after the signature are not examined.
  auto extended = wire;
  extended.insert(extended.end(), {1, 2, 3});
  ASSERT_TRUE(OrgCallProof::decode(extended));
  EXPECT_EQ(*OrgCallProof::decode(extended), d.proof(true));

  auto edited = [&](auto edit) {
    auto w = wire;
    edit(w);
    return OrgCallProof::decode(w).has_value();
  };
  EXPECT_FALSE(edited([](auto& w) { w[0] = 155; }));           // certificate length
  EXPECT_FALSE(edited([](auto& w) { w[158] = 0xB8; }));        // dispatcher grant length
  EXPECT_FALSE(edited([](auto& w) { w[158 + 2 + 64] = 3; }));  // scope kind
  EXPECT_FALSE(edited([](auto& w) { w[158 + 187] = 2; }));     // option byte
  EXPECT_FALSE(edited([](auto& w) { w[158 + 187 + 3 + 128] = 0; }));  // grant rights
  EXPECT_FALSE(edited([](auto& w) { w.resize(w.size() - 1); }));
  EXPECT_FALSE(edited([](auto& w) { w[w.size() - 65] = 63; }));
  for (size_t cut : {size_t{0}, size_t{100}, size_t{158}, size_t{345}, size_t{346}, size_t{670}})
    EXPECT_FALSE(OrgCallProof::decode(std::span(wire).first(cut))) << cut;

  // A proof without a capability grant binds 32 zero bytes in its place.
  const auto plain = d.proof(false);
  EXPECT_EQ(d.binding(plain).capability_grant_hash, Bytes32{});

  // Every binding field is covered by the signature.
  const auto p = d.proof(true);
  const CallBinding good = d.binding(p);
  std::vector<CallBinding> edits(11, good);
  edits[0].acting_org.bytes[0] ^= 1;
  edits[1].entity = d.keys.provider.entity_id();
  edits[2].provider_org.bytes[0] ^= 1;
  edits[3].provider = d.keys.member.entity_id();
  edits[4].capability.bytes[0] ^= 1;
  edits[5].membership_hash[0] ^= 1;
  edits[6].dispatcher_grant_hash[0] ^= 1;
  edits[7].capability_grant_hash[0] ^= 1;
  edits[8].request_digest[0] ^= 1;
  edits[9].call_id += 1;
  edits[10].deadline_ns += 1;
  for (size_t i = 0; i < edits.size(); ++i) {
    EXPECT_NE(edits[i].transcript_hash(), good.transcript_hash()) << i;
    EXPECT_FALSE(edits[i].verify(p.signature)) << i;
  }
}

TEST(OrgDocuments, ClockSample) {
  ClockSample s;
  s.wall_ns = 5'000;
  s.monotonic = ClockSample::Instant(std::chrono::nanoseconds(100));
  EXPECT_EQ(s.monotonic_deadline_for(4'000), s.monotonic);
  EXPECT_EQ(s.monotonic_deadline_for(5'000), s.monotonic);
  EXPECT_EQ(s.monotonic_deadline_for(5'250).time_since_epoch(), std::chrono::nanoseconds(350));
  EXPECT_EQ(wall_ns_of(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_GT(s.monotonic_deadline_for(UINT64_MAX), s.monotonic);
}

}  // namespace
}  // namespace zav::zura::org

namespace zav::zura::org {
namespace {

TEST(OrgDocuments, OptionalCertificateJson) {
  const org_fixture::Documents d;
  auto read = [](const std::string& text) {
    base::json::Reader r(text);
    return OrgMembershipCert::read_json_optional(r);
  };
  auto none = read("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = read("\"" + d.cert.to_hex() + "\"");
  ASSERT_TRUE(some);
  EXPECT_EQ(**some, d.cert);
  EXPECT_EQ(read("\"" + std::string(310, 'a') + "\"").error().description, "invalid wire format");
  EXPECT_EQ(read("\"abc\"").error().description, "Odd number of digits");
  std::string out;
  base::json::Writer w(out);
  OrgMembershipCert::write_json_optional(w, std::nullopt);
  EXPECT_EQ(out, "null");
  const std::string short_id = "\"" + std::string(62, '0') + "\"";
  base::json::Reader ro(short_id);
  EXPECT_EQ(OrgId::read_json(ro).error().description, "org_id must be 32 bytes");
}

}  // namespace
}  // namespace zav::zura::org
