// Events inside a packet payload: each a u32 little-endian length followed by
// that many bytes, no padding, no trailer.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace zav::zura {

struct EventFrame {
  // Up to `event_count` events, each a view into `payload`. Lenient: a
  // truncated last frame, fewer frames than announced or bytes after the
  // announced count end the list without an error.
  [[nodiscard]] static std::vector<base::Bytes> read_events(const base::Bytes& payload,
                                                            uint16_t event_count);
};

}  // namespace zav::zura
