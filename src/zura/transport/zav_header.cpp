#include "zura/transport/zav_header.h"

#include <cstring>

#include "base/byte_io.h"

namespace zav::zura {

using base::load_le;
using base::store_le;
namespace off = header_offset;

ZavHeader ZavHeader::read(const uint8_t* p) noexcept {
  ZavHeader h;
  h.magic = load_le<uint16_t>(p + off::kMagic);
  h.version = p[off::kVersion];
  h.flags = p[off::kFlags];
  std::memcpy(h.reserved.data(), p + off::kReserved, 4);
  h.subprotocol_id = load_le<uint16_t>(p + off::kSubprotocol);
  h.channel_hint = load_le<uint16_t>(p + off::kChannelHint);
  h.nonce_prefix = load_le<uint32_t>(p + off::kNoncePrefix);
  h.nonce_counter = load_le<uint64_t>(p + off::kNonceCounter);
  h.session_id = load_le<uint64_t>(p + off::kSessionId);
  h.stream_id = load_le<uint64_t>(p + off::kStreamId);
  h.sequence = load_le<uint64_t>(p + off::kSequence);
  h.origin_hash = load_le<uint64_t>(p + off::kOriginHash);
  h.reserved_tail = load_le<uint64_t>(p + off::kReservedTail);
  h.payload_len = load_le<uint16_t>(p + off::kPayloadLen);
  h.event_count = load_le<uint16_t>(p + off::kEventCount);
  return h;
}

void ZavHeader::write(uint8_t* p) const noexcept {
  store_le(p + off::kMagic, magic);
  p[off::kVersion] = version;
  p[off::kFlags] = flags;
  std::memcpy(p + off::kReserved, reserved.data(), 4);
  store_le(p + off::kSubprotocol, subprotocol_id);
  store_le(p + off::kChannelHint, channel_hint);
  store_le(p + off::kNoncePrefix, nonce_prefix);
  store_le(p + off::kNonceCounter, nonce_counter);
  store_le(p + off::kSessionId, session_id);
  store_le(p + off::kStreamId, stream_id);
  store_le(p + off::kSequence, sequence);
  store_le(p + off::kOriginHash, origin_hash);
  store_le(p + off::kReservedTail, reserved_tail);
  store_le(p + off::kPayloadLen, payload_len);
  store_le(p + off::kEventCount, event_count);
}

Aad aad_of(std::span<const uint8_t, kHeaderSize> h) noexcept {
  Aad a;
  std::memcpy(a.data(), h.data(), off::kNoncePrefix);
  a[off::kUnauthenticated] = 0;
  std::memcpy(a.data() + off::kNoncePrefix, h.data() + off::kSessionId,
              kHeaderSize - off::kSessionId);
  return a;
}

Aad ZavHeader::aad() const noexcept {
  uint8_t img[kHeaderSize];
  write(img);
  return aad_of(std::span<const uint8_t, kHeaderSize>(img, kHeaderSize));
}

}  // namespace zav::zura
