// The events of "mirvan/memories" and the fold that applies them.
//
//   code  command  body (compact encoding)
//   0x10  store    id u64, content string, tags [string], source string, now_ns u64
//   0x11  retag    id u64, tags [string], now_ns u64
//   0x12  pin      id u64, now_ns u64
//   0x13  unpin    id u64, now_ns u64
//   0x14  delete   id u64
//
// A store on an existing id keeps its created_ns and pinned mark. Other
// codes are applied as no-ops; commands on an unknown id change nothing. A
// short payload, a checksum mismatch or a body that does not decode fails
// with `Decode` and leaves the state as it was.
//
// The state's snapshot form: a count, then per entry the key and the memory
// (id, content, tags, source, created_ns, updated_ns, pinned byte 0 or 1); a
// repeated key keeps its last entry.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/compact.h"
#include "mirvan/memories/memory.h"
#include "pelox/fold.h"

namespace zav::mirvan {

inline constexpr std::string_view kMemoriesChannel = "mirvan/memories";

namespace memories_code {
inline constexpr uint8_t kStore = 0x10;
inline constexpr uint8_t kRetag = 0x11;
inline constexpr uint8_t kPin = 0x12;
inline constexpr uint8_t kUnpin = 0x13;
inline constexpr uint8_t kDelete = 0x14;
}  // namespace memories_code

// Stateless; safe for concurrent use.
class MemoriesFold final : public pelox::PeloxFold<MemoriesState> {
 public:
  [[nodiscard]] base::Result<void, pelox::PeloxError> apply(const pelox::PeloxEvent& event,
                                                            MemoriesState& state) override;
};

void encode_memories_state(base::compact::Writer& w, const MemoriesState& state);
[[nodiscard]] base::Result<MemoriesState, base::CompactError> decode_memories_state(std::span<const uint8_t> bytes);

}  // namespace zav::mirvan
