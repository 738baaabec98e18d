// One event of a daemon's causal chain.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "zura/identity/causal_link.h"

namespace zav::compute {

using zura::CausalLink;

// Plain value type; the payload is shared and immutable.
struct CausalEvent {
  CausalLink link;
  base::Bytes payload;
  uint64_t received_at = 0;  // Unix nanoseconds, coarse clock
  friend bool operator==(const CausalEvent&, const CausalEvent&) = default;
};

}  // namespace zav::compute
