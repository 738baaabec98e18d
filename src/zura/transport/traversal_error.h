// TraversalError: why a NAT-traversal operation failed. The display texts
// are part of the interface: the bindings show them after "traversal: ".
//
// Immutable value type.
#pragma once

#include <cstdint>
#include <string>

namespace zav::zura {

enum class TraversalErrorKind : uint8_t {
  ReflexTimeout,       // "reflex-timeout"
  PeerNotReachable,    // "peer-not-reachable"
  Transport,           // "transport: {}"
  RendezvousNoRelay,   // "rendezvous-no-relay"
  RendezvousRejected,  // "rendezvous-rejected: {}"
  PunchFailed,         // "punch-failed"
  PortMapUnavailable,  // "port-map-unavailable"
  Unsupported,         // "unsupported"
};

struct TraversalError {
  TraversalErrorKind kind = TraversalErrorKind::Unsupported;
  std::string text;  // Transport and RendezvousRejected only

  static TraversalError of(TraversalErrorKind k) { return {k, {}}; }
  static TraversalError transport(std::string t) { return {TraversalErrorKind::Transport, std::move(t)}; }
  static TraversalError rejected(std::string t) { return {TraversalErrorKind::RendezvousRejected, std::move(t)}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const TraversalError&, const TraversalError&) = default;
};

}  // namespace zav::zura
