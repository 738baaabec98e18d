#include "payments/flow/destination_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace zav::payments {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a = IpAddress{false, {}};
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

IpAddress IpAddress::canonical() const {
  if (v4) return *this;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return *this;
  return ipv4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string_view description(DestinationPolicy p) {
  switch (p) {
    case DestinationPolicy::PublicOnly: return "public only";
    case DestinationPolicy::PublicOrLoopback: return "public or loopback";
    case DestinationPolicy::AllowPrivate: return "public, loopback, or private";
    case DestinationPolicy::Unrestricted: return "unrestricted";
  }
  return "public only";
}

std::optional<DestinationPolicy> parse_destination_policy(std::string_view name) {
  if (name == "public_only") return DestinationPolicy::PublicOnly;
  if (name == "public_or_loopback") return DestinationPolicy::PublicOrLoopback;
  if (name == "allow_private") return DestinationPolicy::AllowPrivate;
  return std::nullopt;
}

namespace {

uint16_t group(const IpAddress& a, int i) {
  return static_cast<uint16_t>(a.bytes[static_cast<size_t>(2 * i)] << 8 | a.bytes[static_cast<size_t>(2 * i + 1)]);
}

bool is_public_v4(const IpAddress& a) {
  const uint8_t o0 = a.bytes[0], o1 = a.bytes[1], o2 = a.bytes[2];
  if (o0 == 0 || o0 == 10 || o0 == 127 || o0 >= 224) return false;
  if (o0 == 100 && o1 >= 64 && o1 <= 127) return false;
  if (o0 == 169 && o1 == 254) return false;
  if (o0 == 172 && o1 >= 16 && o1 <= 31) return false;
  if (o0 == 192 && (o1 == 0 || o1 == 168)) return false;
  if (o0 == 192 && o1 == 88 && o2 == 99) return false;
  if (o0 == 198 && (o1 == 18 || o1 == 19)) return false;
  if (o0 == 198 && o1 == 51 && o2 == 100) return false;
  if (o0 == 203 && o1 == 0 && o2 == 113) return false;
  return true;
}

bool is_public_v6(const IpAddress& a) {
  const uint16_t g0 = group(a, 0), g1 = group(a, 1);
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  if (g0 == 0x2002 || g0 >= 0x3ff0) return false;
  if (g0 == 0x2001 && (g1 == 0x0000 || g1 == 0x0002 || (g1 >> 8) == 0x0d)) return false;
  return true;
}

bool is_loopback(const IpAddress& c) {
  if (c.v4) return c.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return c.bytes == kOne;
}

bool is_private(const IpAddress& c) {
  if (c.v4)
    return c.bytes[0] == 10 || (c.bytes[0] == 172 && c.bytes[1] >= 16 && c.bytes[1] <= 31) ||
           (c.bytes[0] == 192 && c.bytes[1] == 168);
  const uint16_t g0 = group(c, 0);
  return (g0 & 0xfe00) == 0xfc00 || (g0 & 0xffc0) == 0xfec0;
}

// The host as written, brackets removed, when it is an IP literal.
std::optional<IpAddress> literal_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return IpAddress::parse(host);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_public(const IpAddress& a) { return a.v4 ? is_public_v4(a) : is_public_v6(a); }

bool admits(DestinationPolicy p, const IpAddress& a) {
  const IpAddress c = a.canonical();
  switch (p) {
    case DestinationPolicy::PublicOnly: return is_public(c);
    case DestinationPolicy::PublicOrLoopback: return is_public(c) || is_loopback(c);
    case DestinationPolicy::AllowPrivate: return is_public(c) || is_loopback(c) || is_private(c);
    case DestinationPolicy::Unrestricted: return true;
  }
  return false;
}

base::Result<void, PolicyError> require_secure_endpoint(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::fail(PolicyError{fmt::format("endpoint `{}`: {}", url, u.error().message())});
  const std::string scheme = lower(u->scheme());
  if (scheme == "https") return {};
  if (scheme == "http") {
    auto ip = u->has_authority() ? literal_host(u->encoded_host()) : std::nullopt;
    if (ip && is_loopback(ip->canonical())) return {};
    return base::fail(PolicyError{fmt::format(
        "endpoint `{}` is plaintext http to a non-loopback host — refusing to send credentials in cleartext; use https",
        url)});
  }
  return base::fail(
      PolicyError{fmt::format("endpoint `{}` uses unsupported scheme `{}` (want https)", url, scheme)});
}

base::Result<void, PolicyError> check_url_destination(std::string_view url, DestinationPolicy p) {
  auto u = boost::urls::parse_uri(url);
  // A text that is no URL reaches no destination; the caller's own parse
  // reports it.
  if (!u || !u->has_authority() || u->encoded_host().empty()) return {};
  auto ip = literal_host(u->encoded_host());
  if (!ip || admits(p, *ip)) return {};
  return base::fail(PolicyError{
      fmt::format("destination policy ({}) refuses the address `{}`", description(p), ip->to_string())});
}

base::Result<std::vector<IpAddress>, PolicyError> admit_resolved(std::string_view host,
                                                                 const std::vector<IpAddress>& resolved,
                                                                 DestinationPolicy p) {
  std::vector<IpAddress> kept;
  for (const IpAddress& a : resolved)
    if (admits(p, a)) kept.push_back(a);
  if (!kept.empty()) return kept;
  std::string list = "[";
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + resolved[i].to_string() + "\"";
  }
  list += "]";
  return base::fail(PolicyError{fmt::format("destination policy ({}) refuses every address `{}` resolves to: {}",
                                            description(p), host, list)});
}

rt::Task<base::Result<std::vector<IpAddress>, PolicyError>> GuardedResolver::resolve(std::string host) const {
  auto ex = co_await rt::this_task::executor;
  auto job = rt::spawn_blocking(ex, [host]() -> base::Result<std::vector<IpAddress>, std::string> {
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ::addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) return base::fail(std::string(::gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (const ::addrinfo* ai = res; ai; ai = ai->ai_next) {
      IpAddress a;
      if (ai->ai_family == AF_INET) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        a.v4 = false;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const ::sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  });
  auto done = co_await job.join();
  if (!done) co_return base::fail(PolicyError{fmt::format("resolving `{}`: {}", host, done.error().to_string())});
  if (!*done) co_return base::fail(PolicyError{fmt::format("resolving `{}`: {}", host, done->error())});
  co_return admit_resolved(host, **done, policy_);
}

}  // namespace zav::payments
