// Where outbound payment HTTP may go. Payments fetch URLs the library did
// not choose (a paid resource an agent names, a facilitator endpoint from
// configuration), so every destination address is admitted here: at name
// resolution for host names, and by `check_url_destination` for IP-literal
// hosts, which never reach a resolver. Plain values, shared freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rt/task.h"

namespace zav::payments {

// An IPv4 or IPv6 address, network byte order (IPv4 in bytes 0..3).
struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};

  [[nodiscard]] static IpAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {true, {a, b, c, d}}; }
  // The whole text as dotted-quad IPv4, else as IPv6; none otherwise.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
  // Dotted quad, or the compressed lower-case IPv6 form.
  [[nodiscard]] std::string to_string() const;
  // ::ffff:a.b.c.d as a.b.c.d; every other address unchanged.
  [[nodiscard]] IpAddress canonical() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

enum class DestinationPolicy : uint8_t {
  PublicOnly = 0,        // "public only" (the default)
  PublicOrLoopback = 1,  // "public or loopback"
  AllowPrivate = 2,      // "public, loopback, or private"
  Unrestricted = 3,      // "unrestricted": internal use only, no host-facing name
};

[[nodiscard]] std::string_view description(DestinationPolicy p);
// The host-facing names "public_only", "public_or_loopback", "allow_private".
[[nodiscard]] std::optional<DestinationPolicy> parse_destination_policy(std::string_view name);

// Globally routable.
[[nodiscard]] bool is_public(const IpAddress& a);
[[nodiscard]] bool admits(DestinationPolicy p, const IpAddress& a);

// A refusal of the destination policy; its text is the whole message.
struct PolicyError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// Credentials travel only over https, or plain http to a loopback address.
[[nodiscard]] base::Result<void, PolicyError> require_secure_endpoint(std::string_view url);
// Refuses a URL whose host is an IP literal the policy does not admit; host
// names and URLs without a host pass (names are checked when resolved).
[[nodiscard]] base::Result<void, PolicyError> check_url_destination(std::string_view url, DestinationPolicy p);

// The admitted addresses among `resolved` (in their order), or the refusal
// naming every one of them.
[[nodiscard]] base::Result<std::vector<IpAddress>, PolicyError> admit_resolved(std::string_view host,
                                                                               const std::vector<IpAddress>& resolved,
                                                                               DestinationPolicy p);

// Resolves `host` with the system resolver on the blocking pool (a literal
// resolves to itself) and keeps the admitted addresses.
class GuardedResolver {
 public:
  explicit GuardedResolver(DestinationPolicy policy) : policy_(policy) {}
  [[nodiscard]] DestinationPolicy policy() const { return policy_; }
  [[nodiscard]] rt::Task<base::Result<std::vector<IpAddress>, PolicyError>> resolve(std::string host) const;

 private:
  DestinationPolicy policy_;
};

}  // namespace zav::payments
