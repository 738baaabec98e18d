// compact::Writer: appends values in the compact binary encoding (the format
// is described in base/compact.h). Writers always emit the shortest varint.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace zav::base::compact {

static_assert(sizeof(size_t) == 8, "usize is encoded as u64");

// Appends to a borrowed vector, which must outlive the writer. Encoding never
// fails. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) noexcept : out_(&out) {}

  [[nodiscard]] std::vector<uint8_t>& buffer() noexcept { return *out_; }

  void u8(uint8_t v) { out_->push_back(v); }
  void u16(uint16_t v) { varint(v); }
  void u32(uint32_t v) { varint(v); }
  void u64(uint64_t v) { varint(v); }
  void usize(size_t v) { varint(v); }
  void i32(int32_t v) {
    varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
  }
  void i64(int64_t v) {
    varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }
  void f32(float v) { le(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { le(std::bit_cast<uint64_t>(v)); }
  void boolean(bool v) { out_->push_back(v ? 1 : 0); }
  void enum_index(uint32_t v) { varint(v); }

  // The caller's text is written as it is; keep it UTF-8 or readers refuse it.
  void str(std::string_view s) {
    usize(s.size());
    raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void bytes(std::span<const uint8_t> b) {
    usize(b.size());
    raw(b);
  }
  template <size_t N>
  void fixed(const std::array<uint8_t, N>& a) {
    raw(a);
  }
  // Bytes without a count, for fixed-size fields held in a span.
  void raw(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }

  void duration(Duration d) {
    u64(d.secs());
    u32(d.subsec_nanos());
  }

  // `fn(writer, value)`; a member such as &Writer::u32 works too.
  template <class T, class F>
  void option(const std::optional<T>& opt, F&& fn) {
    if (!opt) {
      u8(0);
      return;
    }
    u8(1);
    std::invoke(fn, *this, *opt);
  }
  template <std::ranges::input_range R, class F>
  void seq(const R& range, F&& fn) {
    if constexpr (std::ranges::sized_range<const R>) {
      usize(static_cast<size_t>(std::ranges::size(range)));
    } else {
      usize(static_cast<size_t>(std::ranges::distance(range)));
    }
    for (const auto& e : range) std::invoke(fn, *this, e);
  }
  // Entries in the map's iteration order: an ordered map gives ascending keys.
  template <class M, class FK, class FV>
  void map(const M& m, FK&& key, FV&& value) {
    usize(static_cast<size_t>(m.size()));
    for (const auto& [k, v] : m) {
      std::invoke(key, *this, k);
      std::invoke(value, *this, v);
    }
  }

 private:
  void varint(uint64_t v) {
    if (v < 0x80) {
      out_->push_back(static_cast<uint8_t>(v));
      return;
    }
    uint8_t tmp[10];
    size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    tmp[n++] = static_cast<uint8_t>(v);
    out_->insert(out_->end(), tmp, tmp + n);
  }
  template <class T>
  void le(T v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof v);
    out_->insert(out_->end(), tmp, tmp + sizeof(T));
  }

  std::vector<uint8_t>* out_;
};

}  // namespace zav::base::compact
