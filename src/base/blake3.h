// BLAKE3: content hashes, keyed hashes and key derivation from a context
// string, with 32-byte or extendable output. Any output length is a prefix
// of the longer outputs of the same input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zav::base {

inline constexpr std::size_t kBlake3KeySize = 32;
using Blake3Digest = std::array<uint8_t, 32>;

[[nodiscard]] Blake3Digest blake3_hash(std::span<const uint8_t> data) noexcept;
void blake3_hash(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;

[[nodiscard]] Blake3Digest blake3_keyed_hash(std::span<const uint8_t, kBlake3KeySize> key,
                                             std::span<const uint8_t> data) noexcept;
void blake3_keyed_hash(std::span<const uint8_t, kBlake3KeySize> key,
                       std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;

// `context` is taken as raw bytes; it should be a fixed, unique ASCII tag.
[[nodiscard]] Blake3Digest blake3_derive_key(std::string_view context,
                                             std::span<const uint8_t> material) noexcept;
void blake3_derive_key(std::string_view context, std::span<const uint8_t> material,
                       std::span<uint8_t> out) noexcept;

// Incremental form of the three modes. Finalising does not end the stream:
// more input may follow. Copyable (a copy forks the stream); not
// thread-safe.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  [[nodiscard]] static Blake3Hasher keyed(std::span<const uint8_t, kBlake3KeySize> key) noexcept;
  [[nodiscard]] static Blake3Hasher derive_key(std::string_view context) noexcept;

  Blake3Hasher& update(std::span<const uint8_t> data) noexcept;
  [[nodiscard]] Blake3Digest finalize() const noexcept;
  void finalize(std::span<uint8_t> out) const noexcept;
  // Back to the empty input in the same mode (same key or context).
  void reset() noexcept;

  static constexpr std::size_t kStateSize = 1912;

 private:
  struct Uninit {};
  explicit Blake3Hasher(Uninit) noexcept {}

  alignas(8) unsigned char state_[kStateSize];
};

}  // namespace zav::base
