// Heartbeat packets: a header with flags 0x20 (session id set; stream,
// sequence, subprotocol, lengths and counts 0) followed by the 16-byte tag
// of an empty plaintext, 84 bytes in all. A heartbeat draws its nonce
// counter from the session's send counter like any data packet, so the
// receiver's replay window covers both.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/packet_cipher.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

inline constexpr size_t kHeartbeatSize = kHeaderSize + kTagSize;
static_assert(kHeartbeatSize == 84);

// Seals a heartbeat of the builder's session with the builder's cipher. A
// failed seal is fatal.
[[nodiscard]] base::Bytes seal_heartbeat(PacketBuilder& builder);

}  // namespace zav::zura
