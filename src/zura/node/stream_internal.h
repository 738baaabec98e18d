// Stream helpers shared by the send path, the stream loops and the blob
// transfer: not part of the node's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace zav::zura {

class ZavSession;

// Hands a sent reliable packet to its stream's reliability mode, if the
// stream still has `epoch`; nothing for an unreliable packet.
void register_retransmit(const std::shared_ptr<ZavSession>& session, uint64_t stream_id, uint64_t epoch,
                         uint64_t sequence, const std::vector<base::Bytes>& events, bool reliable);

}  // namespace zav::zura
