// Byte layout of subnet control facts: a kind byte, the body (version 1
// first) and a 64-byte signature by the issuer over label + body. Offsets
// count from the kind byte; integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zav::zura::control_fact_wire {

inline constexpr uint8_t kKindDescriptor = 1;
inline constexpr uint8_t kKindGatewayAdvertisement = 2;
inline constexpr uint8_t kKindExportPolicy = 3;
inline constexpr uint8_t kKindRevocationFloor = 4;

inline constexpr std::string_view kDescriptorLabel = "zav.subnet.descriptor.v1";
inline constexpr std::string_view kGatewayAdLabel = "zav.subnet.gateway-ad.v1";
inline constexpr std::string_view kExportPolicyLabel = "zav.subnet.export-policy.v1";
inline constexpr std::string_view kFloorLabel = "zav.subnet.floor.v1";
static_assert(kDescriptorLabel.size() == 24 && kGatewayAdLabel.size() == 24 &&
              kExportPolicyLabel.size() == 27 && kFloorLabel.size() == 19);

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kSignatureSize = 64;

// Common head.
inline constexpr size_t kKind = 0;
inline constexpr size_t kVersionAt = 1;
inline constexpr size_t kAuthority = 2;
inline constexpr size_t kSubnet = 34;
inline constexpr size_t kTopologyEpoch = 38;
inline constexpr size_t kIssuer = 42;
inline constexpr size_t kHeadEnd = 74;

// Descriptor.
inline constexpr size_t kDescSequence = 74;
inline constexpr size_t kDescExtra = 82;
inline constexpr size_t kDescriptorSize = 154;
static_assert(kDescExtra + 8 + kSignatureSize == kDescriptorSize);
static_assert(kDescriptorLabel.size() + kDescriptorSize - 1 - kSignatureSize == 113);

// Gateway advertisement.
inline constexpr size_t kAdKey = 74;
inline constexpr size_t kAdExtra = 106;
inline constexpr size_t kAdSequence = 114;
inline constexpr size_t kAdNotBefore = 122;
inline constexpr size_t kAdNotAfter = 130;
inline constexpr size_t kGatewayAdSize = 202;
static_assert(kAdNotAfter + 8 + kSignatureSize == kGatewayAdSize);
static_assert(kGatewayAdLabel.size() + kGatewayAdSize - 1 - kSignatureSize == 161);

// Export policy: n entries of 8 bytes, n at most 16.
inline constexpr size_t kPolicyCount = 74;
inline constexpr size_t kPolicyEntries = 75;
inline constexpr size_t kPolicyMaxEntries = 16;
inline constexpr size_t kExportPolicyMinSize = 163;
[[nodiscard]] constexpr size_t export_policy_size(size_t n) { return kExportPolicyMinSize + 8 * n; }
static_assert(kPolicyEntries + 8 + 8 + 8 + kSignatureSize == kExportPolicyMinSize);
static_assert(kExportPolicyLabel.size() + kExportPolicyMinSize - 1 - kSignatureSize == 125);
static_assert(export_policy_size(kPolicyMaxEntries) == 291);

// Revocation floor.
inline constexpr size_t kFloorValue = 74;
inline constexpr size_t kFloorSequence = 78;
inline constexpr size_t kFloorExtra = 86;
inline constexpr size_t kFloorSize = 158;
static_assert(kFloorExtra + 8 + kSignatureSize == kFloorSize);
static_assert(kFloorLabel.size() + kFloorSize - 1 - kSignatureSize == 112);

// Tolerated clock difference at both ends of a validity window.
inline constexpr uint64_t kValiditySkewSecs = 60;

}  // namespace zav::zura::control_fact_wire
