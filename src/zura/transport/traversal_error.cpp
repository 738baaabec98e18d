#include "zura/transport/traversal_error.h"

namespace zav::zura {

std::string TraversalError::to_string() const {
  switch (kind) {
    case TraversalErrorKind::ReflexTimeout: return "reflex-timeout";
    case TraversalErrorKind::PeerNotReachable: return "peer-not-reachable";
    case TraversalErrorKind::Transport: return "transport: " + text;
    case TraversalErrorKind::RendezvousNoRelay: return "rendezvous-no-relay";
    case TraversalErrorKind::RendezvousRejected: return "rendezvous-rejected: " + text;
    case TraversalErrorKind::PunchFailed: return "punch-failed";
    case TraversalErrorKind::PortMapUnavailable: return "port-map-unavailable";
    case TraversalErrorKind::Unsupported: return "unsupported";
  }
  return "unsupported";
}

}  // namespace zav::zura
