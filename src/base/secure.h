// Handling of secret bytes: zeroing that the compiler may not drop,
// comparison in constant time, and a fixed-size buffer that wipes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

namespace zav::base {

// Overwrites `bytes` with zeros; the store is never optimised away.
void secure_zero(std::span<uint8_t> bytes) noexcept;

// Compares in time that depends only on the lengths. Buffers of different
// lengths are unequal: lengths are not treated as secret.
[[nodiscard]] bool constant_time_equal(std::span<const uint8_t> a,
                                       std::span<const uint8_t> b) noexcept;

namespace detail {
std::ostream& write_redacted(std::ostream& os, std::size_t size);
}  // namespace detail

// N secret bytes (a seed, a key, a shared secret), zero when default-made.
// Every copy wipes itself when destroyed and a moved-from buffer is wiped at
// once. Streams print only the size, never the contents. Equality runs in
// constant time.
//
// Not thread-safe for writes; concurrent reads are fine.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  static constexpr std::size_t size() noexcept { return N; }
  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<uint8_t, N> span() noexcept { return bytes_; }
  std::span<const uint8_t, N> span() const noexcept { return bytes_; }
  // Lets a secret be passed where a key span is expected.
  operator std::span<const uint8_t, N>() const noexcept { return bytes_; }

  void wipe() noexcept { secure_zero(bytes_); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.bytes_, b.bytes_);
  }
  friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) {
    return detail::write_redacted(os, N);
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace zav::base
