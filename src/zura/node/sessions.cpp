#include "zura/node/sessions.h"

#include "zura/transport/session.h"

namespace zav::zura {

std::optional<PeerLinkSnapshot> NodeSessions::peer_snapshot(uint64_t node_id) const {
  auto snap = peers.read(node_id, [](const PeerInfo& p) {
    PeerLinkSnapshot s;
    s.addr = p.addr;
    if (p.direct) s.direct_addr = p.addr;
    s.incarnation = p.session ? p.session->session_id() : 0;
    return s;
  });
  return snap;
}

}  // namespace zav::zura
