// TraversalError: the error of NAT traversal operations (reflex probes,
// rendezvous connect, punches). The bindings show it as "traversal: "
// followed by `to_string`.
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

namespace zav::zura {

enum class TraversalErrorKind : uint8_t {
  ReflexTimeout,        // "reflex-timeout"
  PeerNotReachable,     // "peer-not-reachable"
  Transport,            // "transport: {}"
  RendezvousNoRelay,    // "rendezvous-no-relay"
  RendezvousRejected,   // "rendezvous-rejected: {}"
  PunchFailed,          // "punch-failed"
  PortMapUnavailable,   // "port-map-unavailable"
  Unsupported,          // "unsupported"
};

struct TraversalError {
  TraversalErrorKind kind = TraversalErrorKind::Unsupported;
  std::string text;  // Transport and RendezvousRejected only

  static TraversalError reflex_timeout() { return {TraversalErrorKind::ReflexTimeout, {}}; }
  static TraversalError peer_not_reachable() { return {TraversalErrorKind::PeerNotReachable, {}}; }
  static TraversalError transport(std::string t) { return {TraversalErrorKind::Transport, std::move(t)}; }
  static TraversalError rendezvous_no_relay() { return {TraversalErrorKind::RendezvousNoRelay, {}}; }
  static TraversalError rendezvous_rejected(std::string reason) {
    return {TraversalErrorKind::RendezvousRejected, std::move(reason)};
  }
  static TraversalError punch_failed() { return {TraversalErrorKind::PunchFailed, {}}; }
  static TraversalError port_map_unavailable() { return {TraversalErrorKind::PortMapUnavailable, {}}; }
  static TraversalError unsupported() { return {TraversalErrorKind::Unsupported, {}}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TraversalError&, const TraversalError&) = default;
};

}  // namespace zav::zura
