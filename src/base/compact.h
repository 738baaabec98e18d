// The compact binary encoding: no field names, tags or padding; a record is
// its fields back to back.
//
//   u8                  one raw byte
//   u16 u32 u64 usize   unsigned varint, 7 bits a byte, low group first, high
//                       bit on every byte but the last; written shortest,
//                       read up to 3 / 5 / 10 bytes with the last byte at most
//                       0x03 / 0x0F / 0x01 (longer-than-needed forms within
//                       those limits are accepted)
//   i32 i64             zigzag, then as u32 / u64
//   f32 f64             IEEE-754, little-endian
//   bool, option tag    one byte 0 or 1
//   enumeration         variant index as u32, then the variant's fields
//   string, bytes, seq  count as usize, then the items; strings are UTF-8
//   fixed array         its bytes, no count
//   ordered map         count, then key and value of each entry in key order
//   Duration            secs as u64, nanos as u32
//
// A record is written and read by a pair of small functions:
//
//   void encode(compact::Writer& w, const IslandRecord& r) {
//     w.u64(r.id);
//     w.seq(r.units, &compact::Writer::u32);
//     w.f32(r.load);
//   }
//   Result<IslandRecord, CompactError> decode(compact::Reader& r) {
//     IslandRecord out;
//     auto id = r.u64();  if (!id) return fail(id.error());
//     ...
//   }
//
// `decode` ignores bytes after the value; `decode_exact` refuses them.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"

namespace zav::base::compact {

// The bytes `fn(writer, value)` writes.
template <class T, class F>
[[nodiscard]] std::vector<uint8_t> encode(const T& value, F&& fn) {
  std::vector<uint8_t> out;
  Writer w(out);
  std::invoke(fn, w, value);
  return out;
}

// `fn(reader)` over `in`; bytes after the value are ignored.
template <class F>
[[nodiscard]] auto decode(std::span<const uint8_t> in, F&& fn) {
  Reader r(in);
  return std::invoke(fn, r);
}

// `fn(reader)` over `in`, refusing bytes after the value.
template <class F>
[[nodiscard]] auto decode_exact(std::span<const uint8_t> in, F&& fn) {
  Reader r(in);
  auto v = std::invoke(fn, r);
  if (v) {
    if (auto end = r.finish(); !end) return decltype(v)(std::unexpect, end.error());
  }
  return v;
}

}  // namespace zav::base::compact
