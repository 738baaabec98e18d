// Stand-ins for what org-protected RPC calls need of the organisation layer
// until that layer lands: the opaque binary forms of the dispatcher and
// capability grants, the capability id of a tag, and the call binding that
// an admission proof signs.
//
// Call binding transcript: BLAKE3 key derivation with the context
// "zav-org-call-v1" over acting org, member, provider org, provider (32
// bytes each), call id (u64 LE), capability (32), deadline (u64 LE), then
// the certificate, dispatcher grant, capability grant and request digests
// (32 each): 304 bytes.
//
// Value types.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {

using Digest32 = std::array<uint8_t, 32>;

struct OrgDispatcherGrant {
  static constexpr size_t kSize = 185;
  std::array<uint8_t, kSize> bytes{};
  friend bool operator==(const OrgDispatcherGrant&, const OrgDispatcherGrant&) = default;
};

struct OrgCapabilityGrant {
  static constexpr size_t kSize = 318;
  std::array<uint8_t, kSize> bytes{};
  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

inline constexpr std::string_view kCapabilityAuthorityContext = "byc-smt-zjzocmhths-o8";
inline constexpr std::string_view kCallBindingContext = "zav-org-call-v1";
static_assert(kCapabilityAuthorityContext.size() == 21 && kCallBindingContext.size() == 15);

struct CapabilityAuthorityId {
  // BLAKE3 key derivation with "byc-smt-zjzocmhths-o8" over the tag text.
  [[nodiscard]] static Digest32 for_tag(std::string_view tag);
};

struct CallBinding {
  static constexpr size_t kTranscriptSize = 304;

  Digest32 acting_org{};
  Digest32 member{};
  Digest32 provider_org{};
  Digest32 provider{};
  Digest32 capability{};
  Digest32 certificate_digest{};
  Digest32 dispatcher_grant_digest{};
  Digest32 capability_grant_digest{};
  Digest32 request_digest{};
  uint64_t call_id = 0;
  uint64_t deadline = 0;

  [[nodiscard]] std::array<uint8_t, kTranscriptSize> transcript() const;
  [[nodiscard]] Digest32 transcript_hash() const;
  // Ed25519 by `keypair` over the transcript hash; a public-only keypair
  // cannot sign.
  [[nodiscard]] static base::Result<base::Ed25519Signature, EntityError> sign(const CallBinding& binding,
                                                                             const EntityKeypair& keypair);
};

}  // namespace zav::zura
