// The values every operator of the query engine speaks: sequence numbers
// and result rows.
//
// A chain is named by its origin (a plain u64) and holds entries addressed
// by sequence numbers. A row read from a chain carries the chain's origin,
// the entry's sequence number and its payload as stored; synthetic rows
// (aggregates, windows, joins) carry origin 0 and a payload in their
// operator's own encoding.
//
// Value types; not thread-safe (share them only as immutable values).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_reader.h"
#include "base/compact_writer.h"

namespace zav::ulbrin {

// A sequence number within a chain, ordered like the integer.
struct SeqNum {
  uint64_t value = 0;

  constexpr SeqNum() = default;
  constexpr explicit SeqNum(uint64_t v) : value(v) {}

  // "SeqNum(5)".
  [[nodiscard]] std::string debug_string() const;

  friend constexpr bool operator==(SeqNum, SeqNum) = default;
  friend constexpr auto operator<=>(SeqNum, SeqNum) = default;
};

// A half-open range of sequence numbers; renders as "SeqNum(5)..SeqNum(9)".
struct SeqRange {
  SeqNum start;
  SeqNum end;

  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

struct ResultRow {
  uint64_t origin = 0;
  SeqNum seq;
  std::vector<uint8_t> payload;

  [[nodiscard]] std::string_view payload_text() const noexcept {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// A row inside another compact record: origin, seq, payload length and the
// payload bytes unchanged.
void encode_result_row(base::compact::Writer& w, const ResultRow& row);
[[nodiscard]] base::Result<ResultRow, base::CompactError> decode_result_row(
    base::compact::Reader& r);

}  // namespace zav::ulbrin
