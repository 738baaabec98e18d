// RpcDefaultsError: why the channel rules of an RPC service could not be
// installed (the service name forms no valid channel name). The serve path
// turns it into its own refusal.
#pragma once

#include <ostream>
#include <string>

namespace zav::zura {

struct RpcDefaultsError {
  std::string service;

  // "invalid service name: <service>".
  [[nodiscard]] std::string to_string() const { return "invalid service name: " + service; }
  friend bool operator==(const RpcDefaultsError&, const RpcDefaultsError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RpcDefaultsError& e) { return os << e.to_string(); }
};

}  // namespace zav::zura
