// ServeError: the error of registering a service. Only the variant the
// channel registry returns lives here for now.
#pragma once

#include <ostream>
#include <string>

namespace zav::zura {

enum class ServeErrorKind : uint8_t { InvalidServiceName };

struct ServeError {
  ServeErrorKind kind = ServeErrorKind::InvalidServiceName;
  std::string service;

  // "invalid service name: <service>".
  [[nodiscard]] std::string to_string() const { return "invalid service name: " + service; }
  friend bool operator==(const ServeError&, const ServeError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ServeError& e) {
    return os << e.to_string();
  }
};

}  // namespace zav::zura
