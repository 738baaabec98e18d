// Org documents built from fixed seeds, shared by the org tests: org A
// (seed 01..) certifies member 02.. and empowers it as a dispatcher for
// "zrpc:echo"; org B (seed 03..) grants org A that capability on node 04...
#pragma once

#include <array>
#include <cstdint>

#include "base/ed25519.h"
#include "zura/identity/entity_keypair.h"
#include "zura/org/call_proof.h"

namespace zav::zura::org::org_fixture {

inline constexpr uint64_t kNb = 1'700'000'000;

struct Keys {
  base::Ed25519Keypair org_a = from(1), org_b = from(3);
  EntityKeypair member = EntityKeypair::from_bytes(seed(2));
  EntityKeypair provider = EntityKeypair::from_bytes(seed(4));

  static std::array<uint8_t, 32> seed(uint8_t fill) {
    std::array<uint8_t, 32> s;
    s.fill(fill);
    return s;
  }
  static base::Ed25519Keypair from(uint8_t fill) {
    const auto s = seed(fill);
    return base::Ed25519Keypair::from_seed(s);
  }
  static OrgId id(const base::Ed25519Keypair& k) { return OrgId{k.public_key()}; }
};

struct Documents {
  Keys keys;
  CapabilityAuthorityId capability = CapabilityAuthorityId::for_tag("zrpc:echo");
  OrgMembershipCert cert;
  OrgDispatcherGrant dispatcher;
  OrgCapabilityGrant grant;
  base::SecretBytes<32> secret;

  Documents() {
    cert.org_id = Keys::id(keys.org_a);
    cert.member = keys.member.entity_id();
    cert.not_before = kNb;
    cert.not_after = kNb + 86400;
    cert.member_generation = 7;
    cert.nonce = 0x1122334455667788;
    resign_cert();

    dispatcher.org_id = Keys::id(keys.org_a);
    dispatcher.dispatcher = keys.member.entity_id();
    dispatcher.scope = DispatcherScopeCapability{capability};
    dispatcher.not_before = kNb;
    dispatcher.not_after = kNb + 3600;
    dispatcher.nonce = 9;
    dispatcher.signature = keys.org_a.sign(dispatcher.signing_input());

    std::array<uint8_t, 32> s;
    s.fill(0x33);
    secret = base::SecretBytes<32>(s);
    grant.grant_id.fill(0x11);
    grant.issuer_org = Keys::id(keys.org_b);
    grant.grantee_org = Keys::id(keys.org_a);
    grant.capability = capability;
    grant.rights = kRightDiscover | kRightInvoke;
    grant.target = GrantTargetNode{keys.provider.entity_id()};
    DiscoveryBinding d;
    d.audience_id.fill(0x22);
    d.audience_commitment = audience_commitment(secret.span());
    grant.discovery = d;
    grant.not_before = kNb;
    grant.not_after = kNb + 86400;
    grant.nonce = 5;
    resign_grant();
  }
  void resign_cert() { cert.signature = keys.org_a.sign(cert.signing_input()); }
  void resign_grant() { grant.signature = keys.org_b.sign(grant.signing_input()); }

  OrgCallProof proof(bool with_grant) const {
    OrgCallProof p;
    p.membership = cert;
    p.dispatcher_grant = dispatcher;
    if (with_grant) p.capability_grant = grant;
    p.deadline_ns = (kNb + 60) * 1'000'000'000ull;
    p.signature = binding(p).sign(keys.member);
    return p;
  }
  CallBinding binding(const OrgCallProof& p) const {
    Bytes32 digest;
    digest.fill(0x44);
    return p.binding_for_verify(Keys::id(keys.org_b), keys.provider.entity_id(), 42, capability, digest);
  }
};

}  // namespace zav::zura::org::org_fixture
