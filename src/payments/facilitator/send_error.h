// How an HTTP facilitator client turns its failures into FacilitatorError:
// transport failures through map_send_error, answers outside 2xx through
// http_status_error. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "payments/facilitator/facilitator.h"

namespace zav::payments {

// One underlying cause of a transport failure, as the HTTP client saw it.
struct TransportCause {
  std::string text;
  bool connect_failed = false;  // a connection attempt failed
  bool policy_refusal = false;  // the outbound destination policy refused the host
};

// A failure of the HTTP client while sending a request or reading its
// answer: its own text and flags, then its chain of causes, outermost
// first. The client fills it; nothing here parses texts.
struct TransportError {
  std::string text;
  bool timeout = false;
  bool while_sending = false;
  bool connect_failed = false;
  bool policy_refusal = false;
  std::vector<TransportCause> causes;
};

// First match: a policy refusal anywhere in the chain (Protocol, not
// retryable, "endpoint refused by policy: {text}"); a timeout (Timeout,
// retryable); a failed connection anywhere or a failure while sending
// (Unavailable, retryable); anything else (Protocol, not retryable). The
// message is the outermost error's text.
[[nodiscard]] FacilitatorError map_send_error(TransportError error);

// "{op} -> {code} {reason}: {first 256 body bytes, invalid UTF-8 as
// U+FFFD}"; 500 to 599 Unavailable and retryable, every other status
// Rejected and not.
[[nodiscard]] FacilitatorError http_status_error(std::string_view op, uint16_t status,
                                                 std::string_view body);

// The standard reason phrase, "<unknown status code>" when there is none.
[[nodiscard]] std::string_view http_reason_phrase(uint16_t status);

}  // namespace zav::payments
