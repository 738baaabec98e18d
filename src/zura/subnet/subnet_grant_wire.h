// Byte layout of gateway grants, issuer grants and credential sets. All
// integers little-endian; each record is signed over its label (no length,
// no terminator) followed by its body, the bytes before the signature.
#pragma once

#include <cstddef>
#include <string_view>

namespace zav::zura::subnet_grant_wire {

inline constexpr std::string_view kGrantLabel = "zav.subnet.grant.v1";
inline constexpr std::string_view kIssuerGrantLabel = "zav.subnet.issuer-grant.v1";
inline constexpr std::string_view kCredentialSetHashKey = "zav.subnet.credset.v1";
static_assert(kGrantLabel.size() == 19 && kIssuerGrantLabel.size() == 26 &&
              kCredentialSetHashKey.size() == 21);

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kSignatureSize = 64;

// Grant.
inline constexpr size_t kGrantVersion = 0;
inline constexpr size_t kGrantAuthority = 1;
inline constexpr size_t kGrantSubnet = 33;
inline constexpr size_t kGrantTopologyEpoch = 37;
inline constexpr size_t kGrantIssuer = 41;
inline constexpr size_t kGrantSubject = 73;
inline constexpr size_t kGrantRights = 105;
inline constexpr size_t kGrantGeneration = 106;
inline constexpr size_t kGrantNotBefore = 110;
inline constexpr size_t kGrantNotAfter = 118;
inline constexpr size_t kGrantExtra = 126;
inline constexpr size_t kGrantBodySize = 134;
inline constexpr size_t kGrantSize = kGrantBodySize + kSignatureSize;
static_assert(kGrantExtra + 8 == kGrantBodySize && kGrantSize == 198);
static_assert(kGrantLabel.size() + kGrantBodySize == 153);

// Issuer grant: no signer key, it verifies under one of the roots.
inline constexpr size_t kIssuerVersion = 0;
inline constexpr size_t kIssuerAuthority = 1;
inline constexpr size_t kIssuerSubnet = 33;
inline constexpr size_t kIssuerTopologyEpoch = 37;
inline constexpr size_t kIssuerSubject = 41;
inline constexpr size_t kIssuerRights = 73;
inline constexpr size_t kIssuerGeneration = 74;
inline constexpr size_t kIssuerNotBefore = 78;
inline constexpr size_t kIssuerNotAfter = 86;
inline constexpr size_t kIssuerBodySize = 94;
inline constexpr size_t kIssuerGrantSize = kIssuerBodySize + kSignatureSize;
static_assert(kIssuerNotAfter + 8 == kIssuerBodySize && kIssuerGrantSize == 158);
static_assert(kIssuerGrantLabel.size() + kIssuerBodySize == 120);

// Credential sets: a kind byte, then the records.
inline constexpr uint8_t kKindDirect = 1;
inline constexpr uint8_t kKindDelegated = 2;
inline constexpr size_t kDirectSize = 1 + kGrantSize;
inline constexpr size_t kDelegatedSize = 1 + kIssuerGrantSize + kGrantSize;
static_assert(kDirectSize == 199 && kDelegatedSize == 357);

// Grant lifetimes above 30 days are refused whatever the authority allows.
inline constexpr uint64_t kMaxGrantLifetimeSecs = 2'592'000;
// Clock difference tolerated at both ends of a validity window.
inline constexpr uint64_t kValiditySkewSecs = 60;

}  // namespace zav::zura::subnet_grant_wire
