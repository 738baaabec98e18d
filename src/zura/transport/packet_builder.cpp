#include "zura/transport/packet_builder.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/byte_io.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

PacketBuilder::PacketBuilder(std::span<const uint8_t, 32> key, uint64_t session_id,
                             uint64_t origin_hash, SharedCounter counter)
    : cipher_(key, session_id, std::move(counter)),
      session_id_(session_id),
      origin_hash_(origin_hash) {
  payload_scratch_.reserve(kMaxPayload);
  packet_buf_.reserve(kMaxPacket);
}

PacketBuilder::PacketBuilder(std::span<const uint8_t, 32> key)
    : PacketBuilder(key, 0, 0, new_shared_counter()) {}

std::unique_ptr<PacketBuilder> PacketBuilder::with_shared_counter(
    std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t origin_hash,
    SharedCounter counter) {
  return std::unique_ptr<PacketBuilder>(
      new PacketBuilder(key, session_id, origin_hash, std::move(counter)));
}

void PacketBuilder::rebind(std::span<const uint8_t, 32> key, uint64_t session_id,
                           SharedCounter counter) {
  cipher_.rebind(key, session_id, std::move(counter));
  session_id_ = session_id;
}

base::Bytes PacketBuilder::build(uint64_t stream_id, uint64_t sequence,
                                 std::span<const base::Bytes> events, uint8_t flags) {
  return build_sealed(stream_id, sequence, events, flags, 0, false);
}

base::Bytes PacketBuilder::build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                             std::span<const base::Bytes> events, uint8_t flags,
                                             uint16_t subprotocol_id) {
  return build_sealed(stream_id, sequence, events, flags, subprotocol_id, true);
}

base::Bytes PacketBuilder::build_sealed(uint64_t stream_id, uint64_t sequence,
                                        std::span<const base::Bytes> events, uint8_t flags,
                                        uint16_t subprotocol_id, bool subprotocol) {
  if (events.size() > MAX_EVENTS_PER_PACKET) {
    if (subprotocol)
      base::fatal(fmt::format(
          "PacketBuilder::build_subprotocol called with {} events; MAX_EVENTS_PER_PACKET is {}",
          events.size(), MAX_EVENTS_PER_PACKET));
    base::fatal(fmt::format(
        "PacketBuilder::build called with {} events; MAX_EVENTS_PER_PACKET is {}. The batching "
        "layer must split before calling build().",
        events.size(), MAX_EVENTS_PER_PACKET));
  }
  std::vector<uint8_t>& buf = packet_buf_;
  buf.assign(kHeaderSize, 0);
  for (const base::Bytes& e : events) {
    if (e.size() > std::numeric_limits<uint32_t>::max())
      base::fatal("event length exceeds u32::MAX — cannot encode in 4-byte length prefix");
    uint8_t len[kFrameLenSize];
    base::store_le(len, static_cast<uint32_t>(e.size()));
    buf.insert(buf.end(), len, len + kFrameLenSize);
    buf.insert(buf.end(), e.begin(), e.end());
  }
  ZavHeader h;
  h.flags = flags;
  h.subprotocol_id = subprotocol_id;
  h.channel_hint = channel_hint_;
  h.nonce_prefix = nonce_prefix_of(session_id_);
  h.session_id = session_id_;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.origin_hash = origin_hash_;
  // Truncated to u16 as the field holds it; senders keep payloads within 8108.
  h.payload_len = static_cast<uint16_t>(buf.size() - kHeaderSize);
  h.event_count = static_cast<uint16_t>(events.size());
  auto counter = cipher_.seal_in_place(h.aad(), buf, kHeaderSize);
  if (!counter) {
    if (subprotocol)
      base::fatal(fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}): {}",
                              session_id_, counter.error().to_string()));
    base::fatal(fmt::format(
        "BUG: ChaCha20-Poly1305 encryption failed (session={:016x}, payload_len={}): {}",
        session_id_, h.payload_len, counter.error().to_string()));
  }
  h.nonce_counter = *counter;
  h.write(buf.data());
  return base::Bytes::copy_from(std::span<const uint8_t>(buf));
}

base::Bytes PacketBuilder::build_handshake(std::span<const uint8_t> message) {
  std::vector<uint8_t>& buf = packet_buf_;
  buf.assign(kHeaderSize, 0);
  base::store_le(buf.data() + header_offset::kMagic, kMagic);
  buf[header_offset::kVersion] = kVersion;
  buf[header_offset::kFlags] = FLAG_HANDSHAKE;
  // Noise messages never exceed 65535 bytes.
  base::store_le(buf.data() + header_offset::kPayloadLen, static_cast<uint16_t>(message.size()));
  buf.insert(buf.end(), message.begin(), message.end());
  return base::Bytes::copy_from(std::span<const uint8_t>(buf));
}

}  // namespace zav::zura
