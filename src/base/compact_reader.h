// compact::Reader: reads values of the compact binary encoding (the format
// is described in base/compact.h) and the error type of that encoding.
//
// Every read is bounds-checked and never reads past the end of the input.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zav::base {

enum class CompactErrorKind : uint8_t {
  UnexpectedEnd,  // "Hit the end of buffer, expected more data"
  BadVarint,      // "Found a varint that didn't terminate. Is the usize too big for this platform?"
  BadBool,        // "Found a bool that wasn't 0 or 1"
  BadOption,      // "Found an Option discriminant that wasn't 0 or 1"
  InvalidUtf8,    // "Tried to parse invalid utf-8"
  InvalidValue,   // an unknown variant index or a value a record refuses; fixed text
  TrailingBytes,  // exact decoding found bytes after the value
};

// A fault in compact input. The text depends on the kind alone.
struct CompactError {
  CompactErrorKind kind{};

  [[nodiscard]] std::string_view text() const noexcept;
  [[nodiscard]] std::string to_string() const { return std::string(text()); }
  friend bool operator==(const CompactError&, const CompactError&) = default;
};

namespace compact {

static_assert(sizeof(size_t) == 8, "usize is encoded as u64");

// Preallocation for a sequence never exceeds this many bytes of elements.
inline constexpr size_t kMaxPreallocBytes = size_t{1} << 20;

namespace detail {
[[nodiscard]] bool valid_utf8(const uint8_t* p, size_t n) noexcept;
[[nodiscard]] inline std::unexpected<CompactError> err(CompactErrorKind k) {
  return std::unexpected<CompactError>(CompactError{k});
}
}  // namespace detail

// A cursor over a borrowed span, which must outlive the reader and every view
// it hands out. A failed read of a single value leaves the position unchanged;
// compound reads (option, seq, map) stop where the fault was. Copy a reader to
// look ahead without consuming. Not thread-safe.
class Reader {
 public:
  template <class T>
  using R = Result<T, CompactError>;
  // The value type of what `fn(reader)` returns.
  template <class F>
  using elem_t = typename std::invoke_result_t<F&, Reader&>::value_type;

  constexpr explicit Reader(std::span<const uint8_t> in) noexcept : in_(in) {}

  [[nodiscard]] size_t offset() const noexcept { return pos_; }
  [[nodiscard]] size_t remaining() const noexcept { return in_.size() - pos_; }
  [[nodiscard]] std::span<const uint8_t> rest() const noexcept { return in_.subspan(pos_); }

  // Exact mode: succeeds only when the whole input has been read.
  [[nodiscard]] R<void> finish() const {
    if (pos_ != in_.size()) return detail::err(CompactErrorKind::TrailingBytes);
    return {};
  }

  [[nodiscard]] R<uint8_t> u8() {
    if (pos_ >= in_.size()) return detail::err(CompactErrorKind::UnexpectedEnd);
    return in_[pos_++];
  }
  [[nodiscard]] R<uint16_t> u16() { return varint<uint16_t, 3, 0x03>(); }
  [[nodiscard]] R<uint32_t> u32() { return varint<uint32_t, 5, 0x0F>(); }
  [[nodiscard]] R<uint64_t> u64() { return varint<uint64_t, 10, 0x01>(); }
  [[nodiscard]] R<size_t> usize() { return varint<size_t, 10, 0x01>(); }
  [[nodiscard]] R<int32_t> i32() {
    auto u = u32();
    if (!u) return detail::err(u.error().kind);
    return static_cast<int32_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  [[nodiscard]] R<int64_t> i64() {
    auto u = u64();
    if (!u) return detail::err(u.error().kind);
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  [[nodiscard]] R<float> f32() {
    auto v = le<uint32_t>();
    if (!v) return detail::err(v.error().kind);
    return std::bit_cast<float>(*v);
  }
  [[nodiscard]] R<double> f64() {
    auto v = le<uint64_t>();
    if (!v) return detail::err(v.error().kind);
    return std::bit_cast<double>(*v);
  }
  [[nodiscard]] R<bool> boolean() { return flag(CompactErrorKind::BadBool); }
  [[nodiscard]] R<uint32_t> enum_index() { return u32(); }

  // A UTF-8 string, as a view into the input or copied.
  [[nodiscard]] R<std::string_view> str_view() {
    Reader at = *this;
    auto b = at.bytes();
    if (!b) return detail::err(b.error().kind);
    if (!detail::valid_utf8(b->data(), b->size()))
      return detail::err(CompactErrorKind::InvalidUtf8);
    *this = at;
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  [[nodiscard]] R<std::string> str() {
    auto s = str_view();
    if (!s) return detail::err(s.error().kind);
    return std::string(*s);
  }
  // A counted byte string, as a view into the input.
  [[nodiscard]] R<std::span<const uint8_t>> bytes() {
    size_t start = pos_;
    auto n = usize();
    if (!n) return detail::err(n.error().kind);
    if (*n > remaining()) {
      pos_ = start;
      return detail::err(CompactErrorKind::UnexpectedEnd);
    }
    auto s = in_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  // `n` bytes without a count, as a view into the input.
  [[nodiscard]] R<std::span<const uint8_t>> raw(size_t n) {
    if (n > remaining()) return detail::err(CompactErrorKind::UnexpectedEnd);
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <size_t N>
  [[nodiscard]] R<std::array<uint8_t, N>> fixed() {
    if (N > remaining()) return detail::err(CompactErrorKind::UnexpectedEnd);
    std::array<uint8_t, N> a;
    if constexpr (N > 0) std::memcpy(a.data(), in_.data() + pos_, N);
    pos_ += N;
    return a;
  }

  // Nanoseconds of a second or more carry into the seconds; a carry past the
  // largest number of seconds is an invalid value.
  [[nodiscard]] R<Duration> duration() {
    Reader at = *this;
    auto s = at.u64();
    if (!s) return detail::err(s.error().kind);
    auto n = at.u32();
    if (!n) return detail::err(n.error().kind);
    if (*s > UINT64_MAX - *n / Duration::kNanosPerSec)
      return detail::err(CompactErrorKind::InvalidValue);
    *this = at;
    return Duration(*s, *n);
  }

  // Readers of compound values take `fn(reader) -> R<T>`; a member such as
  // &Reader::u32 works too. They stop at the first fault.
  template <class F>
  [[nodiscard]] auto option(F&& fn) -> R<std::optional<elem_t<F>>> {
    R<std::optional<elem_t<F>>> out(std::in_place);
    auto tag = flag(CompactErrorKind::BadOption);
    if (!tag) return detail::err(tag.error().kind);
    if (!*tag) return out;
    auto v = std::invoke(fn, *this);
    if (!v) return detail::err(v.error().kind);
    out->emplace(std::move(*v));
    return out;
  }

  template <class F>
  [[nodiscard]] auto seq(F&& fn) -> R<std::vector<elem_t<F>>> {
    using T = elem_t<F>;
    auto n = usize();
    if (!n) return detail::err(n.error().kind);
    std::vector<T> out;
    out.reserve(prealloc(*n, sizeof(T)));
    for (size_t i = 0; i < *n; ++i) {
      auto v = std::invoke(fn, *this);
      if (!v) return detail::err(v.error().kind);
      out.push_back(std::move(*v));
    }
    return out;
  }

  // For sequences kept in other containers: reads the count, then calls
  // `fn(reader, index) -> R<void>` once per element.
  template <class F>
  [[nodiscard]] R<size_t> seq_each(F&& fn) {
    auto n = usize();
    if (!n) return n;
    for (size_t i = 0; i < *n; ++i) {
      auto v = std::invoke(fn, *this, i);
      if (!v) return detail::err(v.error().kind);
    }
    return *n;
  }

  // Into an ordered map. Keys are not checked for order; a repeated key keeps
  // its last value (re-encoding such input does not reproduce it).
  template <class M, class FK, class FV>
  [[nodiscard]] R<M> map(FK&& key, FV&& value) {
    auto n = usize();
    if (!n) return detail::err(n.error().kind);
    M m;
    for (size_t i = 0; i < *n; ++i) {
      auto k = std::invoke(key, *this);
      if (!k) return detail::err(k.error().kind);
      auto v = std::invoke(value, *this);
      if (!v) return detail::err(v.error().kind);
      m.insert_or_assign(std::move(*k), std::move(*v));
    }
    return m;
  }

  // Elements to reserve for `count` announced ones: none when the input could
  // not hold them (at least a byte each), else at most kMaxPreallocBytes.
  [[nodiscard]] size_t prealloc(size_t count, size_t elem_size) const noexcept {
    if (count > remaining()) return 0;
    return std::min(count, kMaxPreallocBytes / std::max<size_t>(elem_size, 1));
  }

 private:
  template <class T, unsigned kMaxBytes, uint8_t kLastMax>
  R<T> varint() {
    const uint8_t* p = in_.data() + pos_;
    const size_t avail = in_.size() - pos_;
    if (avail > 0 && p[0] < 0x80) {
      ++pos_;
      return static_cast<T>(p[0]);
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < kMaxBytes; ++i) {
      if (i >= avail) return detail::err(CompactErrorKind::UnexpectedEnd);
      uint8_t b = p[i];
      if (i == kMaxBytes - 1) {
        if (b > kLastMax) return detail::err(CompactErrorKind::BadVarint);
      }
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        pos_ += i + 1;
        return static_cast<T>(v);
      }
    }
    return detail::err(CompactErrorKind::BadVarint);  // not reached: the last byte stops
  }
  R<bool> flag(CompactErrorKind bad) {
    if (pos_ >= in_.size()) return detail::err(CompactErrorKind::UnexpectedEnd);
    uint8_t b = in_[pos_];
    if (b > 1) return detail::err(bad);
    ++pos_;
    return b == 1;
  }
  template <class T>
  R<T> le() {
    if (sizeof(T) > remaining()) return detail::err(CompactErrorKind::UnexpectedEnd);
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace compact
}  // namespace zav::base
