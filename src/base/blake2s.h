// BLAKE2s (RFC 7693): plain, keyed, and with a chosen digest length. Keyed
// BLAKE2s-256 with an ASCII label as key is how short ids and derived keys
// are made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zav::base {

inline constexpr std::size_t kBlake2sMaxDigestSize = 32;
inline constexpr std::size_t kBlake2sMaxKeySize = 32;

using Blake2sDigest = std::array<uint8_t, 32>;

enum class HashErrorKind {
  KeyTooLong,            // a key above kBlake2sMaxKeySize bytes
  InvalidDigestLength,   // a digest length outside 1..kBlake2sMaxDigestSize
};
using HashError = KindError<HashErrorKind>;

[[nodiscard]] Blake2sDigest blake2s_256(std::span<const uint8_t> data) noexcept;

[[nodiscard]] Result<Blake2sDigest, HashError> blake2s_256_keyed(
    std::span<const uint8_t> key, std::span<const uint8_t> data);
// The key is the label's bytes.
[[nodiscard]] Result<Blake2sDigest, HashError> blake2s_256_keyed(
    std::string_view key, std::span<const uint8_t> data);

// A digest of out.size() bytes (1 to 32), keyed when `key` is not empty. The
// length is part of the hash: a 16-byte digest is not a prefix of the
// 32-byte one.
[[nodiscard]] Result<void, HashError> blake2s(std::span<uint8_t> out,
                                              std::span<const uint8_t> data,
                                              std::span<const uint8_t> key = {});

}  // namespace zav::base
