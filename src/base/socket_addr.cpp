#include "base/socket_addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/decimal.h"

namespace zav::base {
namespace {

void append_v4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

void append_v6(std::string& out, const std::array<uint8_t, 16>& ip) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) {
    out += "::ffff:";
    append_v4(out, ip.data() + 12);
    return;
  }
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i && i != best + best_len) out += ':';
    snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
}

std::optional<uint16_t> parse_port(std::string_view s) {
  return parse_digits<uint16_t>(s);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddr a;
  std::memcpy(a.ip.data(), octets.data(), 4);
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& octets, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = octets;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    std::string_view host = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view s = host.substr(pct + 1);
      auto v = parse_digits<uint32_t>(s);
      if (!v) return std::nullopt;
      scope = *v;
      host = host.substr(0, pct);
    }
    if (!port || host.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    std::array<uint8_t, 16> ip;
    if (inet_pton(AF_INET6, buf, ip.data()) != 1) return std::nullopt;
    return v6(ip, *port, 0, scope);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port || host.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  std::array<uint8_t, 4> ip;
  if (inet_pton(AF_INET, buf, ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (family == Family::V4) {
    append_v4(out, ip.data());
  } else {
    out += '[';
    append_v6(out, ip);
    if (scope_id != 0) out += '%' + std::to_string(scope_id);
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace zav::base
