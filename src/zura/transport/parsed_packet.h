// The first check of a received datagram.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "zura/transport/zav_header.h"

namespace zav::zura {

// Immutable value type.
struct ParsedPacket {
  base::SocketAddr source;
  base::Bytes payload;  // the datagram from byte 68 on, sharing its storage
  ZavHeader header;     // every field as the datagram holds it

  // No packet unless the datagram has a full header, the magic 0x5A41,
  // version 1, payload_len <= 8108 and event_count <= 2027. Whether the
  // payload section matches payload_len is the receive path's check.
  [[nodiscard]] static std::optional<ParsedPacket> parse(base::Bytes datagram,
                                                         const base::SocketAddr& source);

  // The associated data to open this packet with.
  [[nodiscard]] Aad aad() const noexcept { return header.aad(); }
};

}  // namespace zav::zura
