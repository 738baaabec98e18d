// SipHash-1-3: the keyed 64-bit hash used where a hash must be the same in
// every process (all-zero key) or unpredictable to outsiders (a random key).
//
// Callers frame their inputs as byte streams; the writers below are the
// framings in use: fixed-width integers little-endian, a text followed by
// the byte 0xFF, a byte string preceded by its length as a u64. Feeding the
// same bytes in any split gives the same hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zav::base {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // The 16-byte key form: k0 then k1, each little-endian.
  static SipKey from_bytes(std::span<const uint8_t, 16> bytes) noexcept {
    SipKey key;
    for (int i = 7; i >= 0; --i) {
      key.k0 = (key.k0 << 8) | bytes[i];
      key.k1 = (key.k1 << 8) | bytes[8 + i];
    }
    return key;
  }
  friend bool operator==(const SipKey&, const SipKey&) = default;
};

// SipHash with C compression and D finalisation rounds; the system uses
// SipHasher13. A value type; not thread-safe.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(SipKey key = {}) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  SipHasher& write(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    length_ += n;
    if (ntail_ != 0) {
      while (n > 0 && ntail_ < 8) {
        tail_ |= uint64_t{*p++} << (8 * ntail_++);
        --n;
      }
      if (ntail_ < 8) return *this;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) compress(load_le(p));
    for (std::size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    ntail_ = static_cast<unsigned>(n);
    return *this;
  }
  SipHasher& write_u8(uint8_t v) noexcept { return write({&v, 1}); }
  SipHasher& write_u16(uint16_t v) noexcept { return write_le(v, 2); }
  SipHasher& write_u32(uint32_t v) noexcept { return write_le(v, 4); }
  SipHasher& write_u64(uint64_t v) noexcept {
    if (ntail_ == 0) {
      length_ += 8;
      compress(v);
      return *this;
    }
    return write_le(v, 8);
  }
  // The text's bytes, then 0xFF.
  SipHasher& write_str(std::string_view text) noexcept {
    write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return write_u8(0xFF);
  }
  // The length as a u64, then the bytes.
  SipHasher& write_length_prefixed(std::span<const uint8_t> bytes) noexcept {
    write_u64(bytes.size());
    return write(bytes);
  }

  // The hash of everything written so far; writing may continue.
  [[nodiscard]] uint64_t finish() const noexcept {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    uint64_t last = tail_ | (length_ << 56);
    v3 ^= last;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  static uint64_t load_le(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void compress(uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  SipHasher& write_le(uint64_t v, int width) noexcept {
    uint8_t b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return write({b, static_cast<std::size_t>(width)});
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // pending bytes, little-endian, ntail_ of them
  unsigned ntail_ = 0;    // 0..7 between calls
  uint64_t length_ = 0;   // total bytes written; only its low byte is used
};

using SipHasher13 = SipHasher<1, 3>;
extern template class SipHasher<1, 3>;

// The hash of exactly these bytes, with no framing.
[[nodiscard]] inline uint64_t siphash13(std::span<const uint8_t> data, SipKey key = {}) noexcept {
  return SipHasher13(key).write(data).finish();
}

}  // namespace zav::base
