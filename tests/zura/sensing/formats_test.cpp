// Sensing byte formats: canonical digests, interest frames and their
// validation, attestations and their transcript, against goldens computed
// by independent code (make_goldens.py: b3sum, hashlib, python3-cryptography).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "sensing_fixture.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura::sensing {
namespace {

using namespace testing;

TEST(SensingDigests, MatchIndependentGoldens) {
  const InterestSpec spec = golden_spec();
  EXPECT_EQ(spec.constraints.canonical_bytes(), golden("constraints_bytes"));
  EXPECT_EQ(spec.constraints.constraints_digest(), golden_array<32>("constraints_digest"));
  EXPECT_EQ(CanonicalConstraints{}.canonical_bytes(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(CanonicalConstraints{}.constraints_digest(), golden_array<32>("constraints_empty_digest"));
  EXPECT_EQ(spec.interest_digest(), golden_array<32>("interest_digest"));

  struct Case {
    const char* name;
    std::function<void(InterestSpec&)> edit;
  } cases[] = {
      {"interest_digest_any", [](InterestSpec& s) { s.selector = SelectAny{}; }},
      {"interest_digest_node7", [](InterestSpec& s) { s.selector = SelectNode{7}; }},
      {"interest_digest_identifier", [](InterestSpec& s) { s.selector = SelectIdentifier{filled(0x22)}; }},
      {"interest_digest_tags",
       [](InterestSpec& s) { s.selector = SelectTags{{{"k", "v"}, {"a", "b"}, {"k", "v"}}}; }},
      {"interest_digest_default_mode", [](InterestSpec& s) { s.result_mode = ResultMode::default_mode(); }},
      {"interest_digest_strict3", [](InterestSpec& s) { s.result_mode = ResultMode::strict_count(3); }},
      {"interest_digest_all_absent",
       [](InterestSpec& s) {
         s = InterestSpec{};
         s.result_mode = ResultMode::all();
       }},
  };
  for (const auto& c : cases) {
    InterestSpec s = golden_spec();
    c.edit(s);
    EXPECT_EQ(s.interest_digest(), golden_array<32>(c.name)) << c.name;
  }
}

TEST(SensingDigests, CanonicalFormsAndDistinctions) {
  const InterestSpec base = golden_spec();
  const auto with = [&](auto edit) {
    InterestSpec s = base;
    edit(s);
    return s.interest_digest();
  };
  // Selector lists are canonicalised for the digest only.
  EXPECT_EQ(with([](InterestSpec& s) { s.selector = SelectNodes{{3, 5}}; }), base.interest_digest());
  InterestSpec kept = base;
  (void)kept.interest_digest();
  EXPECT_EQ(std::get<SelectNodes>(kept.selector).nodes, (std::vector<uint64_t>{5, 3, 5}));
  // Same key, different values both stay.
  EXPECT_NE(with([](InterestSpec& s) { s.selector = SelectTags{{{"k", "v"}, {"k", "w"}}}; }),
            with([](InterestSpec& s) { s.selector = SelectTags{{{"k", "v"}}}; }));
  // Absent versus zero, Count(0) versus Default, Count versus StrictCount.
  EXPECT_NE(with([](InterestSpec& s) { s.duration_b = Duration::zero(); }), base.interest_digest());
  EXPECT_NE(with([](InterestSpec& s) { s.result_mode = ResultMode::of_count(0); }),
            with([](InterestSpec& s) { s.result_mode = ResultMode::default_mode(); }));
  EXPECT_NE(with([](InterestSpec& s) { s.result_mode = ResultMode::strict_count(3); }), base.interest_digest());
  EXPECT_NE(with([](InterestSpec& s) { s.scope[31] ^= 1; }), base.interest_digest());
  InterestSpec changed = base;
  changed.constraints.entries["a"] = "2";
  EXPECT_NE(changed.constraints.constraints_digest(), base.constraints.constraints_digest());
  EXPECT_NE(changed.interest_digest(), base.interest_digest());
}

TEST(SensingDigests, ReadString) {
  struct Case {
    std::vector<uint8_t> in;
    std::optional<SpecValidationError> error;
    std::string value;
    size_t advanced;
  } cases[] = {
      {{0x03, 0, 0, 0, 'a', 'b'}, SpecValidationError::Truncated, "", 0},
      {{0x02, 0, 0, 0, 0xFF, 0xFE}, SpecValidationError::InvalidUtf8, "", 0},
      {{0x00, 0, 0, 0}, std::nullopt, "", 4},
      {{0x01, 0}, SpecValidationError::Truncated, "", 0},
      {{0x02, 0, 0, 0, 'h', 'i', 'x'}, std::nullopt, "hi", 6},
  };
  for (const auto& c : cases) {
    ByteCursor cur{c.in};
    auto r = read_string(cur);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(cur.rest.size(), c.in.size());
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(c.in.size() - cur.rest.size(), c.advanced);
    }
  }
}

SensingInterestFrame leader_frame(bool org) {
  const InterestSpec spec = golden_spec();
  auto f = SensingInterestFrame::provider_registration(spec, 0, Duration::from_secs(1), Duration::from_secs(30));
  f.kind = org ? InterestFrameKind::OrgLeaderRegister : InterestFrameKind::LeaderRegister;
  f.consumer = 300;
  if (org) {
    std::array<uint8_t, org::OrgMembershipCert::kSize> cert_bytes{};
    for (size_t i = 0; i < cert_bytes.size(); ++i) cert_bytes[i] = static_cast<uint8_t>(i);
    const auto cert = *org::OrgMembershipCert::from_bytes(cert_bytes);
    f.membership = cert;
  }
  return f;
}

SensingInterestFrame provider_frame() {
  return SensingInterestFrame::provider_registration(golden_spec(), 0x1234, Duration::from_secs(1),
                                                     Duration::from_secs(30));
}

TEST(SensingFrames, EveryVariantIsByteExact) {
  std::array<uint8_t, org::OrgMembershipCert::kSize> cert_bytes{};
  for (size_t i = 0; i < cert_bytes.size(); ++i) cert_bytes[i] = static_cast<uint8_t>(i);
  const auto cert = *org::OrgMembershipCert::from_bytes(cert_bytes);
  const std::pair<const char*, SensingInterestFrame> cases[] = {
      {"frame_leader_register", leader_frame(false)},
      {"frame_provider_register", provider_frame()},
      {"frame_deregister_absent", SensingInterestFrame::deregister(filled(0xAB), std::nullopt)},
      {"frame_deregister_5", SensingInterestFrame::deregister(filled(0xAB), 5)},
      {"frame_org_leader_register", leader_frame(true)},
      {"frame_org_provider_register",
       SensingInterestFrame::org_provider_registration(golden_spec(), 0x1234, Duration::from_secs(1),
                                                       Duration::from_secs(30), cert)},
  };
  for (const auto& [name, frame] : cases) {
    auto bytes = encode_interest_frame(frame);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(hex(*bytes), hex(golden(name))) << name;
    auto back = decode_interest_frame(golden(name));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, frame) << name;
  }
  auto dereg = golden("frame_deregister_absent");
  ASSERT_EQ(dereg.size(), 35u);
  EXPECT_EQ(dereg[0], 0x02);
  EXPECT_EQ(dereg[1], 0x20);
  EXPECT_EQ(dereg[34], 0x00);
  // Both registrations validate back to the spec they were built from.
  SensingFrameCounters counters;
  for (const char* name : {"frame_leader_register", "frame_provider_register", "frame_org_provider_register"}) {
    auto f = decode_interest_frame(golden(name));
    ASSERT_TRUE(f);
    auto spec = validated_spec(*f, counters);
    ASSERT_TRUE(spec) << name;
    EXPECT_EQ(*spec, golden_spec()) << name;
  }
  EXPECT_EQ(counters.spec_rejects.load(), 0u);
}

TEST(SensingFrames, EncoderCapsAt4096Bytes) {
  auto f = provider_frame();
  const size_t base = encode_interest_frame(f)->size();
  // The capability's length prefix grows from one to two bytes past 127.
  f.capability = std::string(4096 - base + 13 - 1, 'c');
  auto exact = encode_interest_frame(f);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4096u);
  f.capability.push_back('c');
  auto over = encode_interest_frame(f);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (FrameEncodeError{FrameEncodeError::Kind::FrameTooLarge, 4097}));
  EXPECT_TRUE(decode_interest_frame(*exact));
}

std::vector<uint8_t> constraint_bytes(std::initializer_list<std::pair<std::string, std::string>> entries,
                                      std::optional<uint32_t> count = std::nullopt) {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(count.value_or(static_cast<uint32_t>(entries.size())));
  for (const auto& [k, v] : entries) {
    u32(static_cast<uint32_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
    u32(static_cast<uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// One table of hostile input: what the decoder refuses, and what
// validation refuses with which counters. Runs under ASan with
// max_allocation_size_mb=1, so an announced count that sized an
// allocation would fail here.
TEST(SensingFrames, HostileFrameTable) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::optional<FrameDecodeError::Kind> decode_error;
    std::optional<SpecValidationError> spec_error;
    uint64_t spec_rejects = 0;
    uint64_t mismatches = 0;
  };
  std::vector<Case> cases;
  const auto pf = provider_frame();
  const auto pf_bytes = *encode_interest_frame(pf);
  const auto lf_bytes = golden("frame_org_leader_register");
  for (const auto* frame : {&pf_bytes, &lf_bytes})
    for (size_t n = 0; n < frame->size(); ++n)
      cases.push_back({"truncated at " + std::to_string(n), {frame->begin(), frame->begin() + n},
                       FrameDecodeError::Kind::Malformed, std::nullopt});
  auto trailing = pf_bytes;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing, FrameDecodeError::Kind::Malformed, std::nullopt});
  cases.push_back({"4097 bytes", std::vector<uint8_t>(4097, 0x02), FrameDecodeError::Kind::TooLarge, std::nullopt});
  cases.push_back({"variant 5", {0x05}, FrameDecodeError::Kind::Malformed, std::nullopt});
  // Selector counts of 2^32 with nothing behind them.
  for (uint8_t selector : {uint8_t{2}, uint8_t{4}}) {
    auto f = pf;
    f.selector = selector == 2 ? ProviderSelector{SelectNodes{{1}}} : ProviderSelector{SelectTags{{{"k", "v"}}}};
    auto b = *encode_interest_frame(f);
    // The selector sits after the durations; find its index byte and its count of 1.
    const uint8_t needle[] = {selector, 0x01};
    auto at = std::search(b.begin(), b.end(), std::begin(needle), std::end(needle));
    ASSERT_NE(at, b.end());
    std::vector<uint8_t> hostile(b.begin(), at + 1);
    for (uint8_t c : {0x80, 0x80, 0x80, 0x80, 0x10}) hostile.push_back(c);  // 2^32
    cases.push_back({"selector count 2^32 / " + std::to_string(selector), hostile, FrameDecodeError::Kind::Malformed, std::nullopt});
  }
  const auto with_constraints = [&](std::vector<uint8_t> c) {
    auto f = pf;
    f.constraints = std::move(c);
    return *encode_interest_frame(f);
  };
  using E = SpecValidationError;
  cases.push_back({"1025 constraint bytes", with_constraints(std::vector<uint8_t>(1025, 0)), {}, E::ConstraintsTooLarge, 1});
  cases.push_back({"3 constraint bytes", with_constraints({0, 0, 0}), {}, E::Truncated, 1});
  cases.push_back({"count 2^32-1", with_constraints(constraint_bytes({{"a", "1"}}, 0xFFFFFFFFu)), {}, E::Truncated, 1});
  cases.push_back({"count beyond bytes", with_constraints(constraint_bytes({{"a", "1"}}, 2)), {}, E::Truncated, 1});
  cases.push_back({"trailing after empty map", with_constraints({0, 0, 0, 0, 0}), {}, E::TrailingBytes, 1});
  cases.push_back({"keys out of order", with_constraints(constraint_bytes({{"b", "1"}, {"a", "1"}})), {}, E::KeysOutOfOrder, 1});
  cases.push_back({"duplicate keys", with_constraints(constraint_bytes({{"a", "1"}, {"a", "2"}})), {}, E::DuplicateKey, 1});
  cases.push_back({"bad utf-8 key", with_constraints(constraint_bytes({{"\xff", "1"}})), {}, E::InvalidUtf8, 1});
  cases.push_back({"bad utf-8 value", with_constraints(constraint_bytes({{"a", "\xc3"}})), {}, E::InvalidUtf8, 1});
  cases.push_back({"constraints digest mismatch", with_constraints(constraint_bytes({{"a", "2"}, {"b", ""}})), {},
                   E::ConstraintsDigestMismatch, 1, 1});
  auto scope_changed = pf;
  scope_changed.scope[0] ^= 1;
  cases.push_back({"interest digest mismatch", *encode_interest_frame(scope_changed), {}, E::InterestDigestMismatch, 0, 1});
  cases.push_back({"deregister", golden("frame_deregister_5"), {}, E::NotARegistration});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_interest_frame(c.bytes);
    if (c.decode_error) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().kind, *c.decode_error);
      continue;
    }
    ASSERT_TRUE(frame);
    SensingFrameCounters counters;
    auto spec = validated_spec(*frame, counters);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(), *c.spec_error);
    EXPECT_EQ(counters.spec_rejects.load(), c.spec_rejects);
    EXPECT_EQ(counters.mismatches.load(), c.mismatches);
    EXPECT_EQ(counters.leader_rejects.load(), 0u);
  }
}

TEST(SensingFrames, ValidationAcceptsWhatTheDigestCovers) {
  SensingFrameCounters counters;
  // Exactly 1024 constraint bytes decode; a prefix key sorts first.
  auto f = provider_frame();
  InterestSpec big = golden_spec();
  big.constraints.entries = {{"a", std::string(1024 - 4 - 4 - 1 - 4, 'x')}};
  ASSERT_EQ(big.constraints.canonical_bytes().size(), 1024u);
  f = SensingInterestFrame::provider_registration(big, 1, Duration::from_secs(1), Duration::from_secs(1));
  EXPECT_TRUE(validated_spec(f, counters));
  InterestSpec prefix = golden_spec();
  prefix.constraints.entries = {{"a", "1"}, {"ab", "2"}};
  f = SensingInterestFrame::provider_registration(prefix, 1, Duration::from_secs(1), Duration::from_secs(1));
  EXPECT_TRUE(validated_spec(f, counters));
  // A selector list in another order than the sender's still validates and
  // keeps the received order.
  f = provider_frame();
  f.selector = SelectNodes{{3, 5, 5}};
  auto spec = validated_spec(f, counters);
  ASSERT_TRUE(spec);
  EXPECT_EQ(std::get<SelectNodes>(spec->selector).nodes, (std::vector<uint64_t>{3, 5, 5}));
  EXPECT_EQ(counters.spec_rejects.load() + counters.mismatches.load(), 0u);
}

EntityKeypair golden_keypair() {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  return EntityKeypair::from_bytes(seed);
}

UnsignedAttestation intermediate_attestation() {
  UnsignedAttestation a;
  a.interest = golden_spec().interest_digest();
  a.origin = golden_keypair().node_id();
  a.incarnation = 7;
  a.capability = "gpu.inference";
  a.generation = 3;
  a.status = 1;
  a.reason = StatusReason::intermediate(65535);
  a.sequence = 300;
  a.interval = Duration(0, 500'000'000);
  a.scope = filled(0x11);
  return a;
}

UnsignedAttestation ready_attestation() {
  UnsignedAttestation a = intermediate_attestation();
  a.incarnation = 1;
  a.generation = 0;
  a.status = 0;
  a.reason = StatusReason::of(0);
  a.aux_duration = Duration(1, 500'000'000);
  a.sequence = 0;
  a.interval = Duration::from_secs(2);
  return a;
}

TEST(SensingAttestations, SignedFormsMatchIndependentGoldens) {
  const auto kp = golden_keypair();
  EXPECT_EQ(kp.entity_id().bytes(), golden_array<32>("attestation_signer"));
  const std::pair<const char*, UnsignedAttestation> cases[] = {
      {"attestation_intermediate", intermediate_attestation()},
      {"attestation_ready", ready_attestation()},
  };
  for (const auto& [name, body] : cases) {
    const std::string n = name;
    EXPECT_EQ(body.transcript_digest(), golden_array<32>(n + "_transcript")) << n;
    auto signed_att = sign_attestation(kp, body);
    ASSERT_TRUE(signed_att) << n;
    auto wire = encode_capped(*signed_att);
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), hex(golden(n + "_wire"))) << n;
    auto back = decode_attestation(golden(n + "_wire"));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, *signed_att);
    EXPECT_TRUE(verify_attestation(*back, kp.entity_id().bytes()));
  }
}

TEST(SensingAttestations, SizeBoundsAndMinimum) {
  const auto kp = golden_keypair();
  UnsignedAttestation a;
  a.origin = 1;
  ReadinessAttestation smallest{a, {}};
  EXPECT_EQ(encode_capped(smallest)->size(), kMinAttestation);

  auto body = ready_attestation();
  const size_t base = encode_capped(*sign_attestation(kp, body))->size();
  body.capability = std::string(4096 - base + 13 - 1, 'c');  // the length prefix takes a second byte
  auto exact = sign_attestation(kp, body);
  ASSERT_TRUE(exact);
  auto wire = encode_capped(*exact);
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), 4096u);
  EXPECT_TRUE(decode_attestation(*wire));
  body.capability.push_back('c');
  auto over = sign_attestation(kp, body);
  ASSERT_TRUE(over);  // signing does not look at the size
  auto refused = encode_capped(*over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AttestationErrorKind::TooLarge);
  EXPECT_EQ(refused.error().length, 4097u);
  auto longer = *wire;
  longer.push_back(0);
  EXPECT_EQ(decode_attestation(longer).error().kind, AttestationErrorKind::TooLarge);
}

TEST(SensingAttestations, VerificationFailures) {
  const auto kp = golden_keypair();
  auto signed_att = *sign_attestation(kp, intermediate_attestation());
  const auto key = kp.entity_id().bytes();
  // Every unsigned field is covered.
  std::vector<std::function<void(UnsignedAttestation&)>> edits = {
      [](auto& a) { a.interest[0] ^= 1; },       [](auto& a) { a.incarnation++; },
      [](auto& a) { a.capability += "x"; },      [](auto& a) { a.generation++; },
      [](auto& a) { a.status = 2; },             [](auto& a) { a.reason.value--; },
      [](auto& a) { a.aux_duration = Duration::zero(); }, [](auto& a) { a.sequence++; },
      [](auto& a) { a.interval = Duration::from_secs(1); }, [](auto& a) { a.scope[5] ^= 1; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    auto copy = signed_att;
    edits[i](copy.body);
    auto r = verify_attestation(copy, key);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, AttestationErrorKind::InvalidSignature) << i;
  }
  auto other = signed_att;
  other.body.origin ^= 1;
  auto r = verify_attestation(other, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AttestationErrorKind::OriginMismatch);
  EXPECT_EQ(r.error().claimed, other.body.origin);
  EXPECT_EQ(r.error().derived, kp.node_id());
  // A signer key that is no curve point, whose node id is the origin.
  std::optional<std::array<uint8_t, 32>> bad;
  for (int b = 0; b < 256 && !bad; ++b) {
    auto k = filled(static_cast<uint8_t>(b));
    if (EntityId(k).verify(std::vector<uint8_t>{1}, base::Ed25519Signature{}) == base::VerifyOutcome::KeyInvalid)
      bad = k;
  }
  ASSERT_TRUE(bad);
  auto forged = signed_att;
  forged.body.origin = EntityId(*bad).node_id();
  r = verify_attestation(forged, *bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AttestationErrorKind::InvalidKey);
  // Signing: the origin must be the signer's, and a public-only key cannot sign.
  auto wrong = intermediate_attestation();
  wrong.origin ^= 1;
  EXPECT_EQ(sign_attestation(kp, wrong).error().kind, AttestationErrorKind::OriginMismatch);
  EXPECT_EQ(sign_attestation(EntityKeypair::public_only(kp.entity_id()), intermediate_attestation()).error().kind,
            AttestationErrorKind::NoSecretKey);
}

TEST(SensingAttestations, ReaderRefusals) {
  const auto wire = golden("attestation_intermediate_wire");
  ASSERT_FALSE(wire.empty());
  // Field offsets of the golden: interest at 0 (0x20 + 32), then varints.
  const auto kp = golden_keypair();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  auto patched = [&](size_t at, std::vector<uint8_t> with, size_t replace = 1) {
    auto b = wire;
    b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + replace));
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), with.begin(), with.end());
    return b;
  };
  cases.push_back({"interest prefix 0x1f", patched(0, {0x1F})});
  cases.push_back({"interest prefix 0x21", patched(0, {0x21})});
  auto sig_short = wire;
  sig_short[sig_short.size() - 65] = 0x3F;
  sig_short.pop_back();
  cases.push_back({"63-byte signature", sig_short});
  auto trailing = wire;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  for (size_t n = 0; n < wire.size(); ++n) cases.push_back({"truncated at " + std::to_string(n), {wire.begin(), wire.begin() + n}});
  // Locate status, reason and the u16 (ff ff 03) after the capability text.
  const std::string cap = "gpu.inference";
  auto at = std::search(wire.begin(), wire.end(), cap.begin(), cap.end()) - wire.begin() + cap.size();
  const size_t status = static_cast<size_t>(at) + 1;  // after the generation (one byte)
  ASSERT_EQ(wire[status], 1);
  ASSERT_EQ(wire[status + 1], 1);
  ASSERT_EQ(wire[status + 4], 0x03);
  cases.push_back({"readiness 3", patched(status, {3})});
  cases.push_back({"reason 6", patched(status + 1, {6})});
  cases.push_back({"u16 varint third byte 4", patched(status + 4, {4})});
  cases.push_back({"validity tag 2", patched(status + 5, {2})});
  for (const auto& [name, bytes] : cases) {
    auto r = decode_attestation(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, AttestationErrorKind::Malformed) << name;
  }
  // 65535 in three bytes reads back.
  auto back = decode_attestation(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body.reason, StatusReason::intermediate(65535));

  // Nanoseconds of a second or more carry; the signature still verifies.
  const auto ready = golden("attestation_ready_wire");
  const uint8_t interval[] = {0x02, 0x00, 0x20, 0x11};
  auto pos = std::search(ready.begin(), ready.end(), std::begin(interval), std::end(interval));
  ASSERT_NE(pos, ready.end());
  std::vector<uint8_t> carried(ready.begin(), pos);
  for (uint8_t c : {0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03}) carried.push_back(c);  // 1 s + 1e9 ns
  carried.insert(carried.end(), pos + 2, ready.end());
  auto normalised = decode_attestation(carried);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->body.interval, Duration::from_secs(2));
  EXPECT_TRUE(verify_attestation(*normalised, kp.entity_id().bytes()));
}

TEST(SensingAttestations, TranscriptAndMeaning) {
  const auto kp = golden_keypair();
  auto a = *sign_attestation(kp, intermediate_attestation());
  auto b = a;
  b.signature[0] ^= 1;
  EXPECT_EQ(a.transcript_digest(), b.transcript_digest());
  auto absent = intermediate_attestation();
  auto zero = absent;
  zero.aux_duration = Duration::zero();
  EXPECT_NE(absent.transcript_digest(), zero.transcript_digest());

  ProviderInterestKey key{"gpu.inference", a.body.interest, a.body.origin + 1};
  auto view = semantic_attestation(key, a);
  ASSERT_TRUE(view);  // the provider is not compared
  EXPECT_EQ(view->transcript, a.transcript_digest());
  EXPECT_EQ(view->status, 1);
  key.capability = "other";
  EXPECT_EQ(semantic_attestation(key, a).error().kind, AttestationErrorKind::CapabilityMismatch);
  key.capability = "gpu.inference";
  key.interest[0] ^= 1;
  EXPECT_EQ(semantic_attestation(key, a).error().kind, AttestationErrorKind::InterestMismatch);
}

}  // namespace
}  // namespace zav::zura::sensing
