// Byte layout of a permission token (169 bytes) and of a delegation chain
// (a count byte, then 1 to 8 tokens), integers little-endian:
//
//   0 issuer (32)   32 subject (32)   64 scope u32   68 channel_hash u64
//   76 issuer_generation u32   80 not_before u64   88 not_after u64
//   96 delegation_depth u8   97 nonce u64   105 signature (64)
//
// The issuer signs bytes 0..104, with no domain tag in front: the format
// fixes it, so a signature over the same 105 bytes made for another purpose
// would pass as a token.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::zura::token_wire {

inline constexpr size_t kIssuer = 0;
inline constexpr size_t kSubject = 32;
inline constexpr size_t kScope = 64;
inline constexpr size_t kChannelHash = 68;
inline constexpr size_t kIssuerGeneration = 76;
inline constexpr size_t kNotBefore = 80;
inline constexpr size_t kNotAfter = 88;
inline constexpr size_t kDelegationDepth = 96;
inline constexpr size_t kNonce = 97;
inline constexpr size_t kSignature = 105;

inline constexpr size_t kSignedPayloadSize = kSignature;
inline constexpr size_t kTokenSize = kSignature + 64;

static_assert(kSubject == kIssuer + 32 && kScope == kSubject + 32);
static_assert(kChannelHash == kScope + 4 && kIssuerGeneration == kChannelHash + 8);
static_assert(kNotBefore == kIssuerGeneration + 4 && kNotAfter == kNotBefore + 8);
static_assert(kDelegationDepth == kNotAfter + 8 && kNonce == kDelegationDepth + 1);
static_assert(kSignature == kNonce + 8);
static_assert(kSignedPayloadSize == 105 && kTokenSize == 169);

inline constexpr size_t kMaxChainLength = 8;
inline constexpr size_t kMaxChainBytes = 1 + kTokenSize * kMaxChainLength;
static_assert(kMaxChainBytes == 1353);

}  // namespace zav::zura::token_wire
