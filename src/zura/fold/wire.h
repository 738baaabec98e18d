// Fold envelopes and their payloads in the compact encoding.
//
//   SignedAnnouncement  kind u16, reserved u64, node_id u64, generation u64,
//                       timestamp_us u64, ttl_secs option<u32>,
//                       reserved_byte u8, payload, signature bytes (64)
//
// The signing bytes (`to_sign`) are the fields before the signature, so a
// well-formed envelope is its signing bytes, 0x40 and the 64 signature bytes.
// A receiver verifies over a canonical re-encoding of the decoded fields,
// never over the received bytes: non-minimal varints decode but then fail
// verification. Bytes after the signature are ignored.
//
// Plain value types; encoding never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "base/error.h"
#include "zura/capability/allow_list_ids.h"
#include "base/socket_addr.h"
#include "zura/fold/wire_constants.h"

namespace zav::zura {

// The publisher's availability.
enum class NodeState : uint8_t { Idle = 0, Busy = 1, Reserved = 2, Faulty = 3 };

struct HardwareSummary {
  std::optional<std::string> gpu_vendor;
  uint8_t gpu_count = 0;
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> total_vram_gb;
  friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;
};

// Local only: the verified owner of a projected announcement; never encoded.
struct ProjectedOwner {
  std::array<uint8_t, 32> member{};
  std::array<uint8_t, 32> org{};
  uint32_t generation = 0;
  friend bool operator==(const ProjectedOwner&, const ProjectedOwner&) = default;
};

// Kind-1 payload. `reflex_addr` travels without flow info and scope id.
struct CapabilityMembership {
  uint64_t member_id = 0;
  std::vector<std::string> tags;
  std::optional<HardwareSummary> hardware;
  NodeState state = NodeState::Idle;
  std::optional<std::string> region;
  std::optional<uint64_t> aux_id;
  std::optional<base::SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<behavior::SubnetId> allowed_subnets;
  std::vector<GroupId> allowed_groups;
  std::map<std::string, std::string> metadata;
  std::optional<ProjectedOwner> owner;
  friend bool operator==(const CapabilityMembership&, const CapabilityMembership&) = default;
};

// Kind-3 payload.
struct ReservationState {
  enum class Tag : uint8_t { Released = 0, Held = 1, Pinned = 2 };
  Tag tag = Tag::Released;
  uint64_t holder = 0;
  // Held: hold-until in Unix microseconds. Pinned: carried, read nowhere.
  uint64_t value = 0;

  static ReservationState released() { return {}; }
  static ReservationState held(uint64_t holder, uint64_t until_us) { return {Tag::Held, holder, until_us}; }
  static ReservationState pinned(uint64_t holder, uint64_t extra) { return {Tag::Pinned, holder, extra}; }
  friend bool operator==(const ReservationState&, const ReservationState&) = default;
};

struct ReservationAnnouncement {
  uint64_t island_id = 0;
  ReservationState state;
  friend bool operator==(const ReservationAnnouncement&, const ReservationAnnouncement&) = default;
};

// Kind-4 payload.
struct IslandRecord {
  uint64_t id = 0;
  std::vector<uint32_t> units;
  uint64_t host = 0;
  std::vector<std::string> capabilities;
  float load = 0;
  uint32_t p50_latency_us = 0;
  // Bitwise on `load`, so a NaN record equals its own copy.
  friend bool operator==(const IslandRecord& a, const IslandRecord& b);
};

template <class P>
struct SignedAnnouncement {
  uint16_t kind = 0;
  uint64_t reserved = 0;
  uint64_t node_id = 0;
  uint64_t generation = 0;
  uint64_t timestamp_us = 0;
  std::optional<uint32_t> ttl_secs;
  uint8_t reserved_byte = 0;
  P payload{};
  // 64 bytes when well formed; the decoder keeps any length.
  std::vector<uint8_t> signature;
  friend bool operator==(const SignedAnnouncement&, const SignedAnnouncement&) = default;
};

using CapabilityEnvelope = SignedAnnouncement<CapabilityMembership>;
using ReservationEnvelope = SignedAnnouncement<ReservationAnnouncement>;
using IslandEnvelope = SignedAnnouncement<IslandRecord>;

// Payload codecs, also used alone by the publishing paths.
void encode_payload(base::compact::Writer& w, const CapabilityMembership& p);
void encode_payload(base::compact::Writer& w, const ReservationAnnouncement& p);
void encode_payload(base::compact::Writer& w, const IslandRecord& p);
void encode_socket_addr(base::compact::Writer& w, const base::SocketAddr& a);
[[nodiscard]] std::vector<uint8_t> encode_payload_bytes(const ReservationAnnouncement& p);
[[nodiscard]] std::vector<uint8_t> encode_payload_bytes(const IslandRecord& p);

template <class P>
[[nodiscard]] base::Result<P, base::CompactError> decode_payload(base::compact::Reader& r);
[[nodiscard]] base::Result<base::SocketAddr, base::CompactError> decode_socket_addr(base::compact::Reader& r);

// Fields 1 to 8, canonical.
template <class P>
[[nodiscard]] std::vector<uint8_t> to_sign(uint16_t kind, uint64_t reserved, uint64_t node_id,
                                           uint64_t generation, uint64_t timestamp_us,
                                           std::optional<uint32_t> ttl_secs, uint8_t reserved_byte,
                                           const P& payload);
template <class P>
[[nodiscard]] std::vector<uint8_t> to_sign(const SignedAnnouncement<P>& env) {
  return to_sign(env.kind, env.reserved, env.node_id, env.generation, env.timestamp_us, env.ttl_secs,
                 env.reserved_byte, env.payload);
}
template <class P>
[[nodiscard]] std::vector<uint8_t> encode_envelope(const SignedAnnouncement<P>& env);
// Stops at the first fault; the kind is read like any other field.
template <class P>
[[nodiscard]] base::Result<SignedAnnouncement<P>, base::CompactError> decode_envelope(
    std::span<const uint8_t> bytes);

}  // namespace zav::zura
