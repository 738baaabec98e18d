// A node's adopted org authority: the directory written by the adoption
// tool (`zav node adopt`) holding "owner-membership.json",
// "owner-audience.key" and "revocation-state.json", checked against
// tampering by other local accounts and read, never written, here.
//
// `NodeAuthority::open` and `load_grant_audience_secret` block on the file
// system (and on the revocation store's file lock): call them off the
// runtime's worker threads. A `NodeAuthority` is immutable and shared; its
// revocation store stays live. Audience secrets wipe themselves when
// released and are never part of an error or a debug form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/secure.h"
#include "zura/identity/entity_id.h"
#include "zura/org/grants.h"
#include "zura/org/membership_cert.h"
#include "zura/org/revocation.h"

namespace zav::zura::org {

enum class OrgAuthorityErrorKind : uint8_t {
  FileMissing,
  FileCorrupt,
  FileVersionUnsupported,
  OwnerOrgMismatch,
  OwnerNodeMismatch,
  OwnerCertInvalid,
  OwnerCertBelowFloor,
  AlreadyOwned,
  FloorBundleForeignOrg,
  PermissiveKeyMode,
  PermissiveKeyAcl,
  UntrustedDirectory,
  EmissionWithoutAuthority,
  AdoptionRaced,
  AuthorityIo,
  Revocation,
  SensingRootCollision,
};
using OrgAuthorityError = base::KindError<OrgAuthorityErrorKind>;

[[nodiscard]] OrgAuthorityError already_owned(const OrgId& installed, const OrgId& candidate);
[[nodiscard]] OrgAuthorityError emission_without_authority();
[[nodiscard]] OrgAuthorityError sensing_root_collision(const OrgId& org);
// The revocation store's error, its text unchanged.
[[nodiscard]] OrgAuthorityError revocation_refusal(const OrgRevocationError& inner);

inline constexpr std::string_view kSensingCommitmentTag = "yjy.ecyvhvi.xdh-nwhmfxpq.p6";
// BLAKE3 key derivation with that tag over the org id: the sensing fleet
// root an org's own rows use, which an explicit root must not equal.
[[nodiscard]] Bytes32 canonical_sensing_commitment(const OrgId& org);

inline constexpr std::string_view kOwnerMembershipFile = "owner-membership.json";
inline constexpr std::string_view kOwnerAudienceFile = "owner-audience.key";
inline constexpr std::string_view kRevocationStateFile = "revocation-state.json";

struct NodeAuthorityConfig {
  uint32_t version = 0;
  OrgId owner_org;
  OrgMembershipCert owner_cert;
  uint64_t verification_skew_secs = 0;

  [[nodiscard]] base::Result<void, OrgAuthorityError> self_verify_at(const EntityId& node,
                                                                     const OrgRevocationState& floors,
                                                                     uint64_t now) const;
  [[nodiscard]] base::Result<void, OrgAuthorityError> self_verify(const EntityId& node,
                                                                  const OrgRevocationState& floors) const;
};

// The owner audience: the key under which owner-scoped announcements are
// sealed. Its secret is wiped on release and printed only as its size.
struct OwnerAudienceCredential {
  static constexpr size_t kFileSize = 97;
  static constexpr uint8_t kVersion = 2;

  Bytes32 grant_id{};
  Bytes32 audience_id{};
  base::SecretBytes<32> secret;

  [[nodiscard]] static base::Result<OwnerAudienceCredential, OrgAuthorityError> decode_config(
      std::span<const uint8_t> bytes);
};

class NodeAuthority {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<const NodeAuthority>, OrgAuthorityError> open(
      const std::filesystem::path& dir, const EntityId& node);

  NodeAuthority(std::shared_ptr<OrgRevocationStore> store, NodeAuthorityConfig config,
                OwnerAudienceCredential owner_audience)
      : store_(std::move(store)), config_(std::move(config)), owner_audience_(std::move(owner_audience)) {}

  [[nodiscard]] const std::shared_ptr<OrgRevocationStore>& revocation_store() const noexcept { return store_; }
  [[nodiscard]] const NodeAuthorityConfig& config() const noexcept { return config_; }
  [[nodiscard]] const OwnerAudienceCredential& owner_audience() const noexcept { return owner_audience_; }

 private:
  std::shared_ptr<OrgRevocationStore> store_;
  NodeAuthorityConfig config_;
  OwnerAudienceCredential owner_audience_;
};

[[nodiscard]] base::Result<void, OrgAuthorityError> validate_unix_ancestor_chain(const std::filesystem::path& path);
[[nodiscard]] base::Result<OrgAudienceSecret, OrgAuthorityError> load_grant_audience_secret(
    const std::filesystem::path& path);

}  // namespace zav::zura::org
