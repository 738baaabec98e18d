// The single entry of an authenticated mesh packet and its subprotocol
// switch.
#include "zura/node/announcement_intake.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/frames.h"
#include "zura/node/membership_intake.h"
#include "zura/node/scoped_intake.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/session.h"

namespace zav::zura {

void ZuraNode::process_local_packet(ParsedPacket packet, uint64_t peer_node_id,
                                    const std::shared_ptr<ZavSession>& session, DispatchCtx& ctx) {
  // Length before any cipher work, authentication before the replay
  // window: a forged packet never moves it.
  auto opened = session->open_data_packet(packet);
  if (!opened) return;
  const inbound::PacketContext pc{ctx, peer_node_id, session, packet.source};
  switch (opened->header.subprotocol_id) {
    case 0x0000:
      inbound::handle_data(pc, *opened);
      return;
    case 0x0500:
      inbound::handle_migration(pc, *opened);
      return;
    case 0x0A00:
      handle_membership_frame(ctx, peer_node_id, opened->events);
      return;
    case 0x0B00:
      inbound::handle_stream_grants(pc, *opened);
      return;
    case 0x0B01:
      inbound::handle_stream_nacks(pc, *opened);
      return;
    case 0x0B02:
      inbound::handle_stream_resets(pc, *opened);
      return;
    case 0x0B03:
      inbound::handle_stream_ack_ranges(pc, *opened);
      return;
    case 0x0E00:
      inbound::handle_replication(pc, *opened);
      return;
    case 0x0F00:
      inbound::handle_greedy(pc, *opened);
      return;
    case 0x1000:
      inbound::handle_folds(pc, *opened);
      return;
    case 0x1100:
      inbound::handle_blob_requests(pc, *opened);
      return;
    case 0x0C00:
      handle_capability_announcement(ctx, peer_node_id, opened->events);
      return;
    case 0x0C01:
      handle_route_withdrawal(ctx, peer_node_id, opened->events);
      return;
    case 0x0C04:
      handle_scoped_announcement(ctx, peer_node_id, opened->events);
      return;
    case kSubprotocolReflex:
      handle_reflex_frame(ctx, peer_node_id, opened->events);
      return;
    case kSubprotocolRendezvous:
      handle_rendezvous_frame(ctx, peer_node_id, opened->events);
      return;
    // Sensing frames (0x0C02, 0x0C03) have no intake on this node yet and
    // are dropped like unknown ids.
    default:
      return;
  }
}

}  // namespace zav::zura
