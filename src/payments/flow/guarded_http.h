// The HTTPS client of payments: every connection goes only to an address
// the destination policy admits. Names are resolved here (on the blocking
// pool) and pinned, IP literals are checked before sending, and every
// connect is checked again as the socket is opened, so no fallback address
// or other spelling of a host escapes the policy. A fixed root set built
// in (never the system's store or the SSL_CERT_* variables), TLS 1.2 to
// 1.3 over http/1.1, 30 s per request and 10 s to connect, no redirects,
// no proxy unless the policy is unrestricted.
//
// Immutable; shared freely between tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "payments/facilitator/send_error.h"
#include "payments/flow/destination_policy.h"
#include "rt/task.h"

namespace zav::payments {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
};

struct HttpResponse {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of the header named `name`, compared without case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A transport failure, or a body over the cap ("response body exceeded the
// {cap}-byte cap"), refused before reading when its declared length is
// already larger.
struct HttpError {
  std::optional<size_t> too_large_cap;
  TransportError transport;

  [[nodiscard]] std::string to_string() const;
};

struct GuardedHttpConfig {
  DestinationPolicy policy = DestinationPolicy::PublicOnly;
  uint64_t total_timeout_ms = 30'000;
  uint64_t connect_timeout_ms = 10'000;
  // Test-only: extra trusted roots (PEM) beside the built-in set.
  std::string extra_roots_pem_for_tests;
};

class GuardedHttpClient {
 public:
  explicit GuardedHttpClient(GuardedHttpConfig config = {}) : config_(std::move(config)) {}
  [[nodiscard]] const GuardedHttpConfig& config() const { return config_; }

  // Sends once and reads the body under `cap` bytes.
  [[nodiscard]] rt::Task<base::Result<HttpResponse, HttpError>> send(HttpRequest request, size_t cap) const;

 private:
  GuardedHttpConfig config_;
};

// The built-in root certificates, PEM.
[[nodiscard]] std::string_view builtin_root_pem();

}  // namespace zav::payments
