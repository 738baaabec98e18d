// XXH3-64: the fast non-cryptographic hash behind shard choice, channel and
// queue-group ids and log checksums. Seed 0 is the form every wire value
// uses; XXH3-64 of the empty input with seed 0 is 0x2D06800538D394C2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zav::base {

[[nodiscard]] uint64_t xxh3_64(std::span<const uint8_t> data, uint64_t seed = 0) noexcept;
[[nodiscard]] uint64_t xxh3_64(std::string_view text, uint64_t seed = 0) noexcept;

// Streaming form: the digest of everything fed so far equals the one-shot
// hash of the concatenation. Copyable; not thread-safe.
class Xxh3Hasher {
 public:
  explicit Xxh3Hasher(uint64_t seed = 0) noexcept;
  Xxh3Hasher(const Xxh3Hasher&) = default;
  Xxh3Hasher& operator=(const Xxh3Hasher&) = default;

  Xxh3Hasher& update(std::span<const uint8_t> data) noexcept;
  Xxh3Hasher& update(std::string_view text) noexcept;
  // Does not end the stream: more input may follow.
  [[nodiscard]] uint64_t digest() const noexcept;
  // Back to the empty input under the seed given at construction.
  void reset() noexcept;

  static constexpr std::size_t kStateSize = 576;

 private:
  uint64_t seed_;
  alignas(64) unsigned char state_[kStateSize];
};

}  // namespace zav::base
