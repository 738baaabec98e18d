// Reading one generation of a persistent log back, without changing it:
// which records survive the torn-tail, range, checksum and seq checks, how
// far "idx" and "dat" have to be cut, and whether the timestamps came back.
// The disk segment applies the repairs this finds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "pelox/entry.h"
#include "pelox/error.h"

namespace zav::pelox::detail {

struct GenerationScan {
  uint64_t idx_file_len = 0;
  bool idx_present = false;
  // Records left after cutting a torn record and trailing records whose
  // payloads did not reach "dat".
  uint64_t indexed = 0;
  bool idx_torn = false;      // "idx" not a multiple of 20 bytes
  bool payload_torn = false;  // trailing records pointing past "dat"
  uint64_t dat_file_len = 0;
  bool trailing_data = false;  // "dat" longer than the records need
  // "dat", cut to what the records need.
  std::vector<uint8_t> dat;
  uint64_t ts_file_len = 0;
  // The surviving records in file order, and their timestamps when "ts"
  // held one for every indexed record.
  std::vector<PeloxEntry> entries;
  std::optional<std::vector<uint64_t>> timestamps;
  uint64_t verify_dropped = 0;  // out of range or failing their checksum
  // Verified records whose seq does not continue the records around them
  // (see recovery.cpp); `order_dropped_inside` when any of them lies before
  // the last record kept, so that cutting "idx" cannot remove them.
  uint64_t order_dropped = 0;
  bool order_dropped_inside = false;

  // Nothing to repair: every file holds exactly what the records need.
  [[nodiscard]] bool clean() const {
    return !idx_torn && !payload_torn && !trailing_data && verify_dropped == 0 && order_dropped == 0 &&
           timestamps.has_value() && ts_file_len == entries.size() * kTimestampSize;
  }
};

// Reads "idx", "dat" and "ts" of `gen_dir` whole. I/O failures are errors;
// damaged content never is.
[[nodiscard]] base::Result<GenerationScan, PeloxError> scan_generation(const std::filesystem::path& gen_dir);

// The same over bytes in memory (absent "idx" or "ts": nullopt).
[[nodiscard]] GenerationScan scan_bytes(std::optional<std::span<const uint8_t>> idx, std::vector<uint8_t> dat,
                                        std::optional<std::span<const uint8_t>> ts);

}  // namespace zav::pelox::detail
