// Authority directories as the adoption tool leaves them (owner-only
// folders, a 0600 audience key, the membership file and the revocation
// state), each in a fresh temporary folder, and the org documents they and
// the callers' proofs hold, signed with fixed seeds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ed25519.h"
#include "base/hex.h"
#include "zura/identity/entity_id.h"
#include "zura/org/call_proof.h"
#include "zura/org/revocation.h"

namespace zav::zura::testing {

inline base::Ed25519Keypair org_keypair(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return base::Ed25519Keypair::from_seed(seed);
}
inline org::OrgId org_id_of(const base::Ed25519Keypair& k) { return org::OrgId{k.public_key()}; }

// Unix seconds now, for windows that hold while a test runs.
inline uint64_t unix_now() { return org::current_timestamp(); }

inline org::OrgMembershipCert signed_cert(const base::Ed25519Keypair& org, const EntityId& member,
                                          uint32_t generation, uint64_t not_before, uint64_t not_after) {
  org::OrgMembershipCert c;
  c.org_id = org_id_of(org);
  c.member = member;
  c.not_before = not_before;
  c.not_after = not_after;
  c.member_generation = generation;
  c.nonce = 0x5a5a;
  c.signature = org.sign(c.signing_input());
  return c;
}

inline org::OrgDispatcherGrant signed_dispatcher(const base::Ed25519Keypair& org, const EntityId& dispatcher,
                                                 org::DispatcherScope scope, uint64_t not_before,
                                                 uint64_t not_after) {
  org::OrgDispatcherGrant g;
  g.org_id = org_id_of(org);
  g.dispatcher = dispatcher;
  g.scope = scope;
  g.not_before = not_before;
  g.not_after = not_after;
  g.nonce = 3;
  g.signature = org.sign(g.signing_input());
  return g;
}

inline org::OrgCapabilityGrant signed_grant(const base::Ed25519Keypair& issuer, const org::OrgId& grantee,
                                            const org::CapabilityAuthorityId& capability, uint32_t rights,
                                            org::GrantTarget target, uint64_t not_before, uint64_t not_after) {
  org::OrgCapabilityGrant g;
  g.grant_id.fill(0x61);
  g.issuer_org = org_id_of(issuer);
  g.grantee_org = grantee;
  g.capability = capability;
  g.rights = rights;
  g.target = target;
  g.not_before = not_before;
  g.not_after = not_after;
  g.nonce = 4;
  g.signature = issuer.sign(g.signing_input());
  return g;
}

inline std::string floors_json(const std::vector<org::RaisedFloor>& floors) {
  std::string s = "{\"version\":1,\"floors\":[";
  for (size_t i = 0; i < floors.size(); ++i) {
    if (i) s += ",";
    s += fmt::format("{{\"org\":\"{}\",\"member\":\"{}\",\"floor\":{}}}", floors[i].org.to_string(),
                     base::hex::encode(floors[i].member.bytes()), floors[i].floor);
  }
  return s + "]}";
}

class AuthorityDirs {
 public:
  AuthorityDirs() {
    std::random_device rd;
    root_ = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
            ("zav-node-authority-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
  }
  ~AuthorityDirs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  AuthorityDirs(const AuthorityDirs&) = delete;
  AuthorityDirs& operator=(const AuthorityDirs&) = delete;

  // A directory `name` holding `cert` as the owner certificate of its org.
  std::filesystem::path provision(const std::string& name, const org::OrgMembershipCert& cert,
                                  const std::vector<org::RaisedFloor>& floors = {}, uint64_t skew = 0) const {
    const auto dir = root_ / name;
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    put(dir / "owner-membership.json",
        fmt::format("{{\"version\":1,\"owner_org\":\"{}\",\"owner_cert\":\"{}\",\"verification_skew_secs\":{}}}",
                    cert.org_id.to_string(), cert.to_hex(), skew));
    std::string key(97, '\x2b');
    key[0] = 2;
    put(dir / "owner-audience.key", key);
    write_floors(dir, floors);
    return dir;
  }
  static void write_floors(const std::filesystem::path& dir, const std::vector<org::RaisedFloor>& floors) {
    put(dir / "revocation-state.json", floors_json(floors));
  }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), 0600);
  }
  std::filesystem::path root_;
};

}  // namespace zav::zura::testing
