// Exact readers and writers for fixed-layout binary records, little- or
// big-endian, field by field at fixed offsets.
//
// `ByteReader` never reads past the end of its span: a read that does not fit
// returns an error and leaves the position where it was. Records of a fixed
// size are opened with `ByteReader::exact`, which demands the exact length
// up front, or read field by field and closed with `expect_end`.
//
// Everything here is inline: these sit under packet headers and tokens.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zav::base {

// Loads and stores of unsigned or signed integers at a raw position. The
// caller guarantees sizeof(T) bytes are there.
template <class T>
[[nodiscard]] inline T load_le(const uint8_t* p) noexcept {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
[[nodiscard]] inline T load_be(const uint8_t* p) noexcept {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
inline void store_le(uint8_t* p, T v) noexcept {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
template <class T>
inline void store_be(uint8_t* p, T v) noexcept {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

enum class ByteIoErrorKind : uint8_t {
  Truncated,      // a read wanted more bytes than remain
  TrailingBytes,  // bytes remain where the record should end
  WrongLength,    // the input is not the exact record length
};

struct ByteIoError {
  ByteIoErrorKind kind{};
  size_t offset = 0;     // where the failing read started (Truncated, TrailingBytes)
  size_t wanted = 0;     // bytes the read or record needed
  size_t available = 0;  // bytes there were

  // "truncated: wanted 4 bytes at offset 66, 2 left",
  // "trailing bytes: 3 after offset 68",
  // "wrong length: expected 169 bytes, got 170".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ByteIoError&, const ByteIoError&) = default;
};

// A cursor over a borrowed span; the span must outlive the reader and every
// span it hands out. Not thread-safe.
class ByteReader {
 public:
  template <class T>
  using R = Result<T, ByteIoError>;

  constexpr explicit ByteReader(std::span<const uint8_t> in) noexcept : in_(in) {}

  // A reader over `in` if it is exactly `n` bytes long.
  [[nodiscard]] static R<ByteReader> exact(std::span<const uint8_t> in, size_t n) {
    if (in.size() != n) return fail(ByteIoError{ByteIoErrorKind::WrongLength, 0, n, in.size()});
    return ByteReader(in);
  }

  [[nodiscard]] size_t offset() const noexcept { return pos_; }
  [[nodiscard]] size_t remaining() const noexcept { return in_.size() - pos_; }
  [[nodiscard]] std::span<const uint8_t> rest() const noexcept { return in_.subspan(pos_); }

  [[nodiscard]] R<uint8_t> u8() { return get<uint8_t, false>(); }
  [[nodiscard]] R<uint16_t> u16le() { return get<uint16_t, false>(); }
  [[nodiscard]] R<uint32_t> u32le() { return get<uint32_t, false>(); }
  [[nodiscard]] R<uint64_t> u64le() { return get<uint64_t, false>(); }
  [[nodiscard]] R<uint16_t> u16be() { return get<uint16_t, true>(); }
  [[nodiscard]] R<uint32_t> u32be() { return get<uint32_t, true>(); }
  [[nodiscard]] R<uint64_t> u64be() { return get<uint64_t, true>(); }
  [[nodiscard]] R<int8_t> i8() { return get<int8_t, false>(); }
  [[nodiscard]] R<int16_t> i16le() { return get<int16_t, false>(); }
  [[nodiscard]] R<int32_t> i32le() { return get<int32_t, false>(); }
  [[nodiscard]] R<int64_t> i64le() { return get<int64_t, false>(); }
  [[nodiscard]] R<int16_t> i16be() { return get<int16_t, true>(); }
  [[nodiscard]] R<int32_t> i32be() { return get<int32_t, true>(); }
  [[nodiscard]] R<int64_t> i64be() { return get<int64_t, true>(); }

  // The next `n` bytes as a view into the input.
  [[nodiscard]] R<std::span<const uint8_t>> bytes(size_t n) {
    if (n > remaining()) return truncated(n);
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // The next N bytes, copied.
  template <size_t N>
  [[nodiscard]] R<std::array<uint8_t, N>> array() {
    if (N > remaining()) return truncated(N);
    std::array<uint8_t, N> a;
    if constexpr (N > 0) std::memcpy(a.data(), in_.data() + pos_, N);
    pos_ += N;
    return a;
  }

  [[nodiscard]] R<void> skip(size_t n) {
    if (n > remaining()) return truncated(n);
    pos_ += n;
    return {};
  }

  // Succeeds only when every byte has been read.
  [[nodiscard]] R<void> expect_end() const {
    if (pos_ != in_.size())
      return fail(ByteIoError{ByteIoErrorKind::TrailingBytes, pos_, 0, remaining()});
    return {};
  }

 private:
  template <class T, bool kBig>
  R<T> get() {
    if (sizeof(T) > remaining()) return truncated(sizeof(T));
    T v = kBig ? load_be<T>(in_.data() + pos_) : load_le<T>(in_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::unexpected<ByteIoError> truncated(size_t n) const {
    return fail(ByteIoError{ByteIoErrorKind::Truncated, pos_, n, remaining()});
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Appends fields to a borrowed vector, which must outlive the writer.
// Not thread-safe.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) noexcept : out_(&out) {}

  // Bytes in the vector, including any that were there before the writer.
  [[nodiscard]] size_t size() const noexcept { return out_->size(); }

  void u8(uint8_t v) { out_->push_back(v); }
  void u16le(uint16_t v) { put<false>(v); }
  void u32le(uint32_t v) { put<false>(v); }
  void u64le(uint64_t v) { put<false>(v); }
  void u16be(uint16_t v) { put<true>(v); }
  void u32be(uint32_t v) { put<true>(v); }
  void u64be(uint64_t v) { put<true>(v); }
  void i8(int8_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void i16le(int16_t v) { put<false>(v); }
  void i32le(int32_t v) { put<false>(v); }
  void i64le(int64_t v) { put<false>(v); }
  void i16be(int16_t v) { put<true>(v); }
  void i32be(int32_t v) { put<true>(v); }
  void i64be(int64_t v) { put<true>(v); }

  void bytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void bytes(std::string_view s) {
    auto p = reinterpret_cast<const uint8_t*>(s.data());
    out_->insert(out_->end(), p, p + s.size());
  }
  void zeros(size_t n) { out_->resize(out_->size() + n, 0); }

 private:
  template <bool kBig, class T>
  void put(T v) {
    uint8_t tmp[sizeof(T)];
    if constexpr (kBig) store_be(tmp, v); else store_le(tmp, v);
    out_->insert(out_->end(), tmp, tmp + sizeof(T));
  }

  std::vector<uint8_t>* out_;
};

}  // namespace zav::base
