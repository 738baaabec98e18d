// ChainReader: what the executor reads chains through. Every operation is
// synchronous and infallible, hands out owned copies (so no reader lock is
// held while operators run) and may be called from several threads at once.
//
// `epoch` is the second half of every cache key: a reader must move it on
// every change to what it would return (an append, for a log), so a cached
// result is never served across a change. A reader whose contents never
// change may keep it constant.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ulbrin/result_row.h"

namespace zav::ulbrin {

class ChainReader {
 public:
  virtual ~ChainReader() = default;

  // The highest sequence number held, or none for an absent or empty chain.
  [[nodiscard]] virtual std::optional<SeqNum> latest_seq(uint64_t origin) const = 0;
  [[nodiscard]] virtual std::optional<std::vector<uint8_t>> read_one(uint64_t origin, SeqNum seq) const = 0;
  // The entries with start <= seq < end, ascending, as rows of the chain
  // (origin, seq, payload); empty when start >= end.
  [[nodiscard]] virtual std::vector<ResultRow> read_range(uint64_t origin, SeqNum start, SeqNum end) const = 0;
  [[nodiscard]] virtual uint64_t epoch() const = 0;
};

}  // namespace zav::ulbrin
