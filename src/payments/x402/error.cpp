#include "payments/x402/error.h"

namespace zav::payments {

std::string X402Error::to_string() const {
  switch (kind) {
    case X402ErrorKind::Json: return "x402 document is not UTF-8 JSON: " + message;
    case X402ErrorKind::Invalid: return "x402 document failed validation: " + message;
    case X402ErrorKind::UnsupportedVersion:
      return "unsupported x402Version " + std::to_string(found) + " (this build speaks " +
             std::to_string(supported) + ")";
    case X402ErrorKind::Base64: return "x402 carry is not valid base64: " + message;
  }
  return {};
}

}  // namespace zav::payments
