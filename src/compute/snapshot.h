// A daemon's point-in-time capture and its "CDS1" version-2 byte form, and
// the byte form of a host's subscription ledger.
//
// "CDS1" v2, little-endian: magic, version 2, entity id (32), through_seq,
// head link (4 x u64), created_at, u32 S + state, u32 B + ledger, envelope
// flag (0/1) and, with flag 1, the 209-byte identity envelope. The horizon
// and the head payload live only in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/bytes.h"
#include "base/error.h"
#include "zura/channel/channel_name.h"
#include "zura/identity/causal_link.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/envelope.h"

namespace zav::compute {

inline constexpr uint8_t kSnapshotMagic[4] = {'C', 'D', 'S', '1'};
inline constexpr uint8_t kSnapshotVersion = 2;
inline constexpr size_t kSnapshotStateLenOffset = 85;
inline constexpr size_t kSnapshotFixedSize = 94;  // with S = B = 0 and no envelope
inline constexpr size_t kEnvelopeSize = zura::envelope_wire::kSize;
static_assert(kSnapshotStateLenOffset == 4 + 1 + 32 + 8 + 32 + 8);
static_assert(kSnapshotFixedSize == kSnapshotStateLenOffset + 4 + 4 + 1);
static_assert(kEnvelopeSize == 209);

// One entry of a host's subscription ledger. Plain value type.
struct SubscriptionBinding {
  uint64_t node_id = 0;
  zura::ChannelName channel;
  std::optional<std::vector<uint8_t>> token;
  friend bool operator==(const SubscriptionBinding&, const SubscriptionBinding&) = default;
};

struct DaemonBindings {
  // The ledger form. The length limits are invariants of the callers; a
  // violation ends the process.
  [[nodiscard]] static std::vector<uint8_t> to_bytes(std::span<const SubscriptionBinding> bindings);
  // Nothing for a ledger that breaks any rule; zero bytes is an empty
  // ledger. A later entry with the same key replaces an earlier one.
  [[nodiscard]] static std::optional<std::vector<SubscriptionBinding>> decode(std::span<const uint8_t> bytes);
};

enum class SnapshotErrorKind : uint8_t { ExceedsWireFormat };

struct SnapshotError {
  SnapshotErrorKind kind = SnapshotErrorKind::ExceedsWireFormat;
  size_t state_len = 0;
  size_t bindings_len = 0;
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;
};

using Horizon = absl::flat_hash_map<uint64_t, uint64_t>;

// Plain value type; the state bytes are shared and immutable.
struct StateSnapshot {
  zura::EntityId entity_id;
  uint64_t through_seq = 0;
  zura::CausalLink head_link;
  uint64_t created_at = 0;
  base::Bytes state;
  std::vector<uint8_t> bindings_bytes;
  Horizon horizon;
  uint64_t horizon_version = 0;
  std::optional<base::Bytes> head_payload;
  std::optional<zura::IdentityEnvelope::Bytes> identity_envelope;

  [[nodiscard]] base::Result<std::vector<uint8_t>, SnapshotError> try_to_bytes() const;
  // Absent on any defect; callers give their own reason.
  [[nodiscard]] static std::optional<StateSnapshot> from_bytes(std::span<const uint8_t> bytes);
  // The encoded size, or nothing when a length exceeds its u32 field.
  [[nodiscard]] static std::optional<size_t> encoded_size(size_t state_len, size_t bindings_len, bool envelope);
};

}  // namespace zav::compute
