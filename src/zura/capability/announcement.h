// CapabilityAnnouncement: the signed record in which a node tells the mesh
// what it offers.
//
// JSON (`to_bytes`), compact, members in this order, each written only when
// its condition holds:
//   node_id, entity_id (64 hex digits), version, timestamp_ns, ttl_secs,
//   capabilities                                   always
//   signature (128 hex digits)                     when present
//   hop_count                                      when not 0
//   reflex_addr ("a.b.c.d:port", "[v6]:port")      when present
//   allowed_nodes, allowed_subnets, allowed_groups when not empty
//   owner_cert (312 hex digits)                    when present
// The signed payload is the same text without "signature" and "hop_count",
// so a relay may raise the hop count without invalidating the signature.
// Tags are written sorted and metadata in key order, so the payload does not
// depend on insertion order.
//
// A value type, copied deeply; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "zura/capability/allow_list_ids.h"
#include "zura/capability/capability_set.h"
#include "zura/org/membership_cert.h"
#include "base/socket_addr.h"
#include "zura/capability/reserved_metadata.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {

enum class AnnouncementVerification : uint8_t {
  Valid,
  BadKey,        // entity_id is not a curve point
  BadSignature,  // no signature, or it does not verify
};

struct CapabilityAnnouncement {
  uint64_t node_id = 0;
  EntityId entity_id;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;
  uint32_t ttl_secs = 0;
  CapabilitySet capabilities;
  std::optional<Signature64> signature;
  uint8_t hop_count = 0;
  std::optional<base::SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<behavior::SubnetId> allowed_subnets;
  std::vector<GroupId> allowed_groups;
  std::optional<org::OrgMembershipCert> owner_cert;

  [[nodiscard]] std::vector<uint8_t> signed_payload() const;
  [[nodiscard]] std::vector<uint8_t> to_bytes() const;

  // Signs the signed payload, replacing any earlier signature. A
  // public-only keypair is refused and leaves the announcement unchanged.
  [[nodiscard]] base::Result<void, EntityError> sign(const EntityKeypair& keypair);
  // Strict Ed25519 over the signed payload with entity_id as the key.
  [[nodiscard]] AnnouncementVerification verify() const;
  // Drops the reserved metadata keys (exact, case-sensitive).
  void strip_reserved_metadata();

  // Required: node_id, entity_id, version, timestamp_ns, ttl_secs,
  // capabilities. Absent or null signature, reflex_addr, owner_cert read as
  // none; absent hop_count as 0, absent lists as empty. A repeated member is
  // refused; the record's name in type errors is "struct CapabilityAnnouncement".
  [[nodiscard]] static base::Result<CapabilityAnnouncement, base::JsonError> from_json(
      std::string_view text);

  friend bool operator==(const CapabilityAnnouncement&, const CapabilityAnnouncement&) = default;
};

}  // namespace zav::zura
