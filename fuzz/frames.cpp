// The frames a node reads off the wire besides data packets: the datagram
// kinds, pingwaves and punch keepalives, traversal messages (rendezvous,
// reflex answers, addresses), membership messages and scoped
// announcements.
#include "fuzz.h"
#include "zura/channel/membership.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/scoped_intake.h"
#include "zura/transport/traversal_msg.h"

ZAV_FUZZ_TARGET(frames) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 5) {
    case 0:
      (void)zura::inbound::classify_datagram(body);
      if (auto pw = zura::inbound::decode_pingwave(body)) {
        const auto again = zura::inbound::encode_pingwave(*pw);
        fuzz::require(zura::inbound::decode_pingwave(again).has_value());
      }
      (void)zura::inbound::decode_keepalive(body);
      break;
    case 1:
      if (auto m = zura::RendezvousMsg::decode(body)) {
        fuzz::require(zura::RendezvousMsg::decode(m->encode()).has_value());
      }
      break;
    case 2:
      (void)zura::decode_addr(body);
      (void)zura::reflex::decode_response(body);
      break;
    case 3:
      if (auto m = zura::membership::decode(body)) {
        fuzz::require(zura::membership::decode(zura::membership::encode(*m)).has_value());
      }
      break;
    default:
      if (auto a = zura::ScopedCapabilityAnnouncement::parse_frame(body)) (void)a->signing_input();
  }
}
