// The ids and the signature a capability announcement carries, with their
// JSON and compact forms:
//
//   behavior::SubnetId  16 bytes   JSON: an array of exactly 16 integers 0..255
//   GroupId             32 bytes   JSON: an array of exactly 32 integers 0..255
//   Signature64         64 bytes   JSON: hex (either case), 128 digits
//
// In the compact encoding an id is its raw bytes and a list of ids a varint
// count followed by the ids; a signature is a byte string whose length must
// be 64. Readers never preallocate from a count alone.
//
// The 16-byte subnet id is not the mesh's 32-bit hierarchical SubnetId.
// Ids compare in constant time. Value types; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "base/error.h"
#include "base/json_error.h"
#include "base/secure.h"

namespace zav::base::json {
class Reader;
class Writer;
}  // namespace zav::base::json

namespace zav::zura {

namespace detail {
template <size_t N>
struct OpaqueId {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};
  friend bool operator==(const OpaqueId& a, const OpaqueId& b) noexcept {
    return base::constant_time_equal(a.bytes, b.bytes);
  }
};
}  // namespace detail

namespace behavior {
struct SubnetId : detail::OpaqueId<16> {};
}  // namespace behavior
struct GroupId : detail::OpaqueId<32> {};

using Signature64 = std::array<uint8_t, 64>;

// JSON
void write_json(base::json::Writer& w, const behavior::SubnetId& id);
void write_json(base::json::Writer& w, const GroupId& id);
[[nodiscard]] base::Result<std::vector<behavior::SubnetId>, base::JsonError> read_subnet_ids_json(
    base::json::Reader& r);
[[nodiscard]] base::Result<std::vector<GroupId>, base::JsonError> read_group_ids_json(
    base::json::Reader& r);
// Null reads as none; "signature must be 64 bytes" for a wrong length.
[[nodiscard]] base::Result<std::optional<Signature64>, base::JsonError> read_signature_json(
    base::json::Reader& r);

// Compact
void write_subnet_ids(base::compact::Writer& w, const std::vector<behavior::SubnetId>& ids);
void write_group_ids(base::compact::Writer& w, const std::vector<GroupId>& ids);
void write_signature(base::compact::Writer& w, const Signature64& sig);
[[nodiscard]] base::Result<std::vector<behavior::SubnetId>, base::CompactError> read_subnet_ids(
    base::compact::Reader& r);
[[nodiscard]] base::Result<std::vector<GroupId>, base::CompactError> read_group_ids(
    base::compact::Reader& r);
[[nodiscard]] base::Result<Signature64, base::CompactError> read_signature(base::compact::Reader& r);

}  // namespace zav::zura
