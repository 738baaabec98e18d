// The options of one adapter open.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::mirvan {

// Where the fold task begins reading the channel.
struct StartPosition {
  enum class Kind : uint8_t { Beginning, LogEnd, FromSeq };

  Kind kind = Kind::Beginning;
  uint64_t seq = 0;  // FromSeq

  [[nodiscard]] static constexpr StartPosition beginning() { return {}; }
  // The file's next seq at the open: only later appends are folded.
  [[nodiscard]] static constexpr StartPosition log_end() { return {Kind::LogEnd, 0}; }
  [[nodiscard]] static constexpr StartPosition from_seq(uint64_t seq) { return {Kind::FromSeq, seq}; }

  friend constexpr bool operator==(const StartPosition&, const StartPosition&) = default;
};

// What a failed apply other than a decode failure does: end the fold task,
// or be skipped like a decode failure.
enum class FoldErrorPolicy : uint8_t { Stop, Continue };

// The bound every model open uses for concurrent waits by write token.
inline constexpr size_t kModelMaxTokenWaiters = 1024;
// The most permits a token-waiter semaphore is given.
inline constexpr size_t kMaxTokenWaitersLimit = (size_t{1} << 61) - 1;

struct MirvanAdapterConfig {
  StartPosition start = StartPosition::beginning();
  // 0: waits by write token are not bounded.
  size_t max_token_waiters = kModelMaxTokenWaiters;
  FoldErrorPolicy fold_error_policy = FoldErrorPolicy::Stop;
};

}  // namespace zav::mirvan
