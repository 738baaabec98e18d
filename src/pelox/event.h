// PeloxEvent: one materialised log record as reads and tails hand it out.
// Its payload shares storage with the file's heap (or, for an inline record,
// owns a copy), stays valid after the file's lock is released, after later
// appends and after the record is evicted, and never changes.
//
// Immutable; safe for concurrent use.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "pelox/entry.h"

namespace zav::pelox {

struct PeloxEvent {
  base::Bytes payload;
  PeloxEntry entry;

  [[nodiscard]] uint64_t seq() const noexcept { return entry.seq; }
  [[nodiscard]] uint32_t checksum() const noexcept { return entry.checksum(); }
  [[nodiscard]] bool is_inline() const noexcept { return entry.is_inline(); }
};

}  // namespace zav::pelox
