// The errors of the state adapters: MirvanAdapterError (opens, commands),
// FoldStopped (the outcome of a wait whose fold task ended first) and
// WaitForTokenError (read-your-writes waits). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelox/error.h"

namespace zav::mirvan {

enum class MirvanAdapterErrorKind : uint8_t {
  Pelox,              // "pelox: {log error}"
  Closed,             // "adapter closed"
  FoldStoppedBefore,  // "fold stopped before seq {seq}; folded through {Some(n) | None}"
};

struct MirvanAdapterError {
  MirvanAdapterErrorKind kind = MirvanAdapterErrorKind::Closed;
  pelox::PeloxError pelox{};                  // Pelox
  uint64_t seq = 0;                           // FoldStoppedBefore
  std::optional<uint64_t> folded_through{};   // FoldStoppedBefore

  [[nodiscard]] static MirvanAdapterError from_pelox(pelox::PeloxError e);
  [[nodiscard]] static MirvanAdapterError closed();
  [[nodiscard]] static MirvanAdapterError fold_stopped_before(uint64_t seq, std::optional<uint64_t> folded_through);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const MirvanAdapterError&, const MirvanAdapterError&) = default;
};

// A wait by sequence number that ended because the fold task did: the
// contiguous applied log seq it saw, absent when nothing was applied.
struct FoldStopped {
  std::optional<uint64_t> applied_through;
  friend bool operator==(const FoldStopped&, const FoldStopped&) = default;
};

enum class WaitForTokenErrorKind : uint8_t {
  Timeout,      // "read-your-writes wait timed out"
  WrongOrigin,  // "token origin {:016x} != adapter origin {:016x}"
  Saturated,    // "read-your-writes wait-queue saturated; retry later"
  Stopped,      // "fold task stopped before applying any event" or
                // "fold task stopped before reaching token seq (applied through {n})"
};

struct WaitForTokenError {
  WaitForTokenErrorKind kind = WaitForTokenErrorKind::Timeout;
  uint64_t token_origin = 0;                  // WrongOrigin
  uint64_t adapter_origin = 0;                // WrongOrigin
  std::optional<uint64_t> applied_through{};  // Stopped

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const WaitForTokenError&, const WaitForTokenError&) = default;
};

}  // namespace zav::mirvan
