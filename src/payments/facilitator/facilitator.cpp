#include "payments/facilitator/facilitator.h"

#include <algorithm>

#include "payments/facilitator/send_error.h"
#include "payments/text_lossy.h"

namespace zav::payments {

std::string_view to_string(FacilitatorErrorKind kind) {
  switch (kind) {
    case FacilitatorErrorKind::Timeout: return "Timeout";
    case FacilitatorErrorKind::Unavailable: return "Unavailable";
    case FacilitatorErrorKind::Protocol: return "Protocol";
    case FacilitatorErrorKind::Rejected: return "Rejected";
  }
  return "Protocol";
}

std::string FacilitatorError::to_string() const {
  std::string out = "facilitator ";
  out += payments::to_string(kind);
  out += retryable ? " (retryable=true): " : " (retryable=false): ";
  out += message;
  return out;
}

rt::Task<FacilitatorResult<std::vector<std::pair<std::string, std::string>>>> NoAuth::headers() {
  co_return std::vector<std::pair<std::string, std::string>>{};
}

rt::Task<FacilitatorResult<std::vector<std::pair<std::string, std::string>>>> BearerAuth::headers() {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("authorization", "Bearer " + token_);
  co_return out;
}

FacilitatorError map_send_error(TransportError error) {
  bool policy = error.policy_refusal;
  bool connect = error.connect_failed;
  for (const TransportCause& c : error.causes) {
    policy = policy || c.policy_refusal;
    connect = connect || c.connect_failed;
  }
  if (policy) return FacilitatorError::protocol("endpoint refused by policy: " + error.text);
  if (error.timeout) return {std::move(error.text), true, FacilitatorErrorKind::Timeout};
  if (connect || error.while_sending) {
    return {std::move(error.text), true, FacilitatorErrorKind::Unavailable};
  }
  return FacilitatorError::protocol(std::move(error.text));
}

std::string_view http_reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

FacilitatorError http_status_error(std::string_view op, uint16_t status, std::string_view body) {
  const std::string snippet = utf8_lossy(body.substr(0, std::min<size_t>(body.size(), 256)));
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  std::string message = std::string(op) + " -> " + code + " " + std::string(http_reason_phrase(status)) +
                        ": " + snippet;
  if (status >= 500 && status <= 599) return {std::move(message), true, FacilitatorErrorKind::Unavailable};
  return {std::move(message), false, FacilitatorErrorKind::Rejected};
}

}  // namespace zav::payments
