// The transport's wire readers: packet header and parse (and a parsed
// packet opened under a zero key), event frames, ack ranges, traversal
// messages and reflex answers.
#include "zura/transport/ack_ranges.h"
#include "zura/transport/event_frame.h"
#include "zura/transport/packet_cipher.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/traversal_msg.h"
#include "fuzz.h"

ZAV_FUZZ_TARGET(transport) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 5) {
    case 0: {
      auto p = zura::ParsedPacket::parse(base::Bytes(std::vector<uint8_t>(body.begin(), body.end())),
                                         base::SocketAddr::loopback_v4(1));
      if (p) {
        const std::array<uint8_t, 32> key{};
        zura::PacketCipher rx(key, p->header.session_id, zura::new_shared_counter());
        (void)rx.open_fresh(p->header.nonce_counter, p->aad(), p->payload);
      }
      break;
    }
    case 1: {
      uint16_t count = body.size() >= 2 ? static_cast<uint16_t>(body[0] | body[1] << 8) : 0;
      (void)zura::EventFrame::read_events(base::Bytes(std::vector<uint8_t>(body.begin(), body.end())), count);
      break;
    }
    case 2: {
      if (auto a = zura::StreamAckRanges::decode(body)) {
        auto again = a->encode();
        fuzz::require(zura::StreamAckRanges::decode(again.span()).has_value());
      }
      break;
    }
    case 3: {
      if (auto m = zura::RendezvousMsg::decode(body)) fuzz::require(zura::RendezvousMsg::decode(m->encode()).has_value());
      break;
    }
    default:
      (void)zura::decode_addr(body);
      (void)zura::reflex::decode_response(body);
  }
}
