// The compact forms of the small sensing types that interest frames and
// attestations share: 32-byte digests and scopes (length 0x20, then the
// bytes), provider selectors, result modes and the disclosure class. One
// place for encoder and decoder so the two cannot drift apart.
//
// Readers never reserve more list elements than the remaining input could
// hold (a count of 2^32 in a 4 KiB frame allocates nothing).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "zura/sensing/interest.h"

namespace zav::zura::sensing {

// Fixed-width little-endian integers, as the digest and transcript inputs
// lay them out.
template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void write_digest(base::compact::Writer& w, const std::array<uint8_t, 32>& d);
void write_selector(base::compact::Writer& w, const ProviderSelector& s);
void write_result_mode(base::compact::Writer& w, const ResultMode& m);

[[nodiscard]] base::Result<std::array<uint8_t, 32>, base::CompactError> read_digest(base::compact::Reader& r);
[[nodiscard]] base::Result<ProviderSelector, base::CompactError> read_selector(base::compact::Reader& r);
[[nodiscard]] base::Result<ResultMode, base::CompactError> read_result_mode(base::compact::Reader& r);
[[nodiscard]] base::Result<DisclosureClass, base::CompactError> read_disclosure(base::compact::Reader& r);

}  // namespace zav::zura::sensing
