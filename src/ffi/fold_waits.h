// The read-your-writes waits every state adapter of the C interface shares.
#pragma once

#include <cstdint>

#include "mirvan/adapter.h"

namespace zav::ffi {

// Waits on the state runtime until `adapter` has applied `seq`: 0, 1 past
// `timeout_ms` (0: no limit), -106 once its fold stopped short.
[[nodiscard]] int32_t wait_for_seq(const mirvan::AdapterHandle& adapter, uint64_t seq, uint32_t timeout_ms);

// The wait by write token: with `timeout_ms` 0 an answer from the state as
// it is, on the calling thread; otherwise a wait on the state runtime
// holding one of the adapter's wait permits. 0, 1, -104, -105 or -106.
[[nodiscard]] int32_t wait_for_token(const mirvan::AdapterHandle& adapter, uint64_t origin_hash, uint64_t seq,
                                     uint32_t timeout_ms);

}  // namespace zav::ffi
