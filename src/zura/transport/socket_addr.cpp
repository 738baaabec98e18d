#include "zura/transport/socket_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace zav::zura {

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  std::memcpy(a.ip.data(), octets.data(), 4);
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& octets, uint16_t port,
                          uint32_t flowinfo, uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = octets;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace zav::zura
