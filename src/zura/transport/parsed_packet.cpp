#include "zura/transport/parsed_packet.h"

namespace zav::zura {

std::optional<ParsedPacket> ParsedPacket::parse(base::Bytes datagram, const base::SocketAddr& source) {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  ZavHeader h = ZavHeader::read(datagram.data());
  if (h.magic != kMagic) return std::nullopt;
  if (h.version != kVersion || h.payload_len > kMaxPayload ||
      h.event_count > MAX_EVENTS_PER_PACKET)
    return std::nullopt;
  return ParsedPacket{source, datagram.slice(kHeaderSize), h};
}

}  // namespace zav::zura
