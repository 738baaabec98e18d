// Interest frames (subprotocol 0x0C02): a consumer registering with a
// rendezvous leader, a leader or relay registering with a provider, either
// withdrawing, and the organisation forms of the two registrations. Only
// the provider forms and `Deregister` are built here; the leader forms are
// only decoded. A decoded registration becomes an `InterestSpec` only
// through `validated_spec`, which proves both digests it carries.
//
// Values are not thread-safe; `SensingFrameCounters` is safe for concurrent
// use (relaxed atomic increments).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/compact_reader.h"
#include "base/error.h"
#include "zura/org/membership_cert.h"
#include "zura/sensing/interest.h"

namespace zav::zura::sensing {

inline constexpr uint16_t kInterestSubprotocol = 0x0C02;
inline constexpr uint16_t kAttestationSubprotocol = 0x0C03;
inline constexpr size_t kMaxInterestFrame = 4096;
inline constexpr size_t kMaxConstraintBytes = 1024;

enum class InterestFrameKind : uint8_t {
  LeaderRegister = 0,
  ProviderRegister = 1,
  Deregister = 2,
  OrgLeaderRegister = 3,
  OrgProviderRegister = 4,
};

// One frame of any variant. Which fields travel depends on `kind`: the
// registration fields for the four register forms (`consumer` for the
// leader forms, `provider` and `disclosure` for the provider forms,
// `membership` for the org forms), `interest` and `deregister_provider`
// for `Deregister`.
struct SensingInterestFrame {
  InterestFrameKind kind = InterestFrameKind::ProviderRegister;

  CapabilityId capability;
  std::vector<uint8_t> constraints;  // canonical constraint bytes as received
  Digest256 constraints_digest{};
  std::optional<Duration> duration_a;
  std::optional<Duration> duration_b;
  ProviderSelector selector;
  ResultMode result_mode;
  DisclosureClass disclosure = DisclosureClass::Default;
  AudienceScopeCommitment scope{};
  Digest256 interest_digest{};
  Duration interval;
  Duration lease;
  uint64_t consumer = 0;
  uint64_t provider = 0;
  std::optional<org::OrgMembershipCert> membership;

  Digest256 interest{};
  std::optional<uint64_t> deregister_provider;

  [[nodiscard]] static SensingInterestFrame provider_registration(const InterestSpec& spec, uint64_t provider,
                                                                  Duration interval, Duration lease);
  [[nodiscard]] static SensingInterestFrame org_provider_registration(const InterestSpec& spec, uint64_t provider,
                                                                      Duration interval, Duration lease,
                                                                      const org::OrgMembershipCert& membership);
  [[nodiscard]] static SensingInterestFrame deregister(const Digest256& interest, std::optional<uint64_t> provider);

  [[nodiscard]] bool is_registration() const { return kind != InterestFrameKind::Deregister; }
  [[nodiscard]] bool is_leader_form() const {
    return kind == InterestFrameKind::LeaderRegister || kind == InterestFrameKind::OrgLeaderRegister;
  }
  [[nodiscard]] bool is_org_form() const {
    return kind == InterestFrameKind::OrgLeaderRegister || kind == InterestFrameKind::OrgProviderRegister;
  }

  friend bool operator==(const SensingInterestFrame&, const SensingInterestFrame&) = default;
};

// Shared by every sensing frame check of a node.
struct SensingFrameCounters {
  std::atomic<uint64_t> spec_rejects{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> leader_rejects{0};
};

struct FrameEncodeError {
  enum class Kind : uint8_t { FrameTooLarge, Encode } kind = Kind::Encode;
  size_t length = 0;  // FrameTooLarge: the full encoded length
  friend bool operator==(const FrameEncodeError&, const FrameEncodeError&) = default;
};

[[nodiscard]] base::Result<std::vector<uint8_t>, FrameEncodeError> encode_interest_frame(
    const SensingInterestFrame& frame);

// Why a received frame could not be read at all (before any spec check).
struct FrameDecodeError {
  enum class Kind : uint8_t { TooLarge, Malformed } kind = Kind::Malformed;
  base::CompactError cause{};  // Malformed
  friend bool operator==(const FrameDecodeError&, const FrameDecodeError&) = default;
};

// Exact decoding of one frame of at most 4096 bytes. Announced list counts
// never size an allocation beyond what the remaining bytes can hold.
[[nodiscard]] base::Result<SensingInterestFrame, FrameDecodeError> decode_interest_frame(
    std::span<const uint8_t> bytes);

// Rebuilds the registration's spec: the constraint bytes must be canonical
// (at most 1024 bytes, strictly ascending keys, nothing after the declared
// entries) and both digests must match. Raises `spec_rejects` for every
// constraint failure, `mismatches` for either digest mismatch. It takes no
// sender: no rule of the check depends on who sent the frame.
[[nodiscard]] base::Result<InterestSpec, SpecValidationError> validated_spec(const SensingInterestFrame& frame,
                                                                           SensingFrameCounters& counters);

}  // namespace zav::zura::sensing
