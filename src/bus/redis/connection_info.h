// Where and how to reach a Redis server, parsed from a connection URL.
//
// Accepted: redis:// and valkey:// (TCP, port 6379 by default, the database
// number in the path, credentials in the user information) and
// redis+unix://, valkey+unix:// and unix: (a socket path, with the database
// and credentials in the query parameters "db", "user" and "pass"). Both
// take "protocol" = 2, resp2, 3 or resp3. TLS schemes are refused: this
// client speaks plain text only, so credentials travel in the clear.
//
// Plain value type. It holds the password: never print it; refusal texts
// never quote the URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace zav::bus::redis {

struct TcpAddress {
  std::string host;  // a name or an IP address (IPv6 without brackets)
  uint16_t port = 6379;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};
struct UnixAddress {
  std::string path;
  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};

struct ConnectionInfo {
  std::variant<TcpAddress, UnixAddress> address;
  int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  int protocol = 2;  // 2 or 3
};

// The refusal's description, starting with the texts "Redis URL did not
// parse", "Missing hostname", "Cannot connect to a wildcard address (0.0.0.0
// or ::)", "Invalid database number", "Username is not valid UTF-8 string",
// "Password is not valid UTF-8 string", "Missing path", "Invalid protocol
// version", or the TLS refusal.
struct UrlError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const { return message; }
};

inline constexpr std::string_view kTlsUnavailable =
    "TLS is not available: this client does not support rediss:// or valkeys:// URLs";

[[nodiscard]] base::Result<ConnectionInfo, UrlError> parse_redis_url(std::string_view url);

}  // namespace zav::bus::redis
