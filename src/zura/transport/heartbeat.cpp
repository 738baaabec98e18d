#include "zura/transport/heartbeat.h"

#include <fmt/format.h>

#include <vector>

#include "base/error.h"

namespace zav::zura {

base::Bytes seal_heartbeat(PacketBuilder& builder) {
  ZavHeader h;
  h.flags = FLAG_HEARTBEAT;
  h.session_id = builder.session_id();
  std::vector<uint8_t>& scratch = builder.payload_scratch();
  scratch.clear();
  auto counter = builder.cipher().seal_in_place(h.aad(), scratch, 0);
  if (!counter)
    base::fatal(fmt::format("BUG: heartbeat AEAD encryption failed (session={:016x}): {}",
                            builder.session_id(),
                            base::CryptoError::encryption("encryption failed").to_string()));
  h.nonce_prefix = builder.cipher().nonce_prefix();
  h.nonce_counter = *counter;
  std::vector<uint8_t> out(kHeartbeatSize);
  h.write(out.data());
  std::copy(scratch.begin(), scratch.end(), out.begin() + kHeaderSize);
  return base::Bytes(std::move(out));
}

}  // namespace zav::zura
