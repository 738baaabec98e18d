// The facilitator interface: the one way the payment engine reaches a
// settlement backend. A facilitator names itself, verifies a payment,
// settles it and lists the (scheme, network) routes it settles. A verdict
// inside a valid answer ("isValid": false, "success": false) is an outcome;
// FacilitatorError is only for failing to obtain a valid answer.
//
// Implementations are shared objects, safe for concurrent use. The async
// operations borrow their arguments until they complete: await them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "payments/verification.h"
#include "payments/x402/carry.h"
#include "payments/x402/payload.h"
#include "payments/x402/requirements.h"
#include "payments/x402/settlement.h"
#include "rt/asio.h"

namespace zav::payments {

enum class FacilitatorErrorKind : uint8_t { Timeout, Unavailable, Protocol, Rejected };

// "Timeout", "Unavailable", "Protocol", "Rejected".
[[nodiscard]] std::string_view to_string(FacilitatorErrorKind kind);

struct FacilitatorError {
  std::string message;
  bool retryable = false;
  FacilitatorErrorKind kind = FacilitatorErrorKind::Protocol;

  static FacilitatorError protocol(std::string message) {
    return {std::move(message), false, FacilitatorErrorKind::Protocol};
  }

  // "facilitator {kind} (retryable={true|false}): {message}".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const FacilitatorError&, const FacilitatorError&) = default;
};

// The answer documents with the exact bytes they were read from.
using VerifyOutcome = X402Carry<VerifyResponse>;
using SettleOutcome = X402Carry<SettlementResponse>;

struct SupportedPair {
  std::string scheme;
  std::string network;
  friend bool operator==(const SupportedPair&, const SupportedPair&) = default;
};

template <class T>
using FacilitatorResult = base::Result<T, FacilitatorError>;

class Facilitator {
 public:
  virtual ~Facilitator() = default;

  // The verifier named in every verification event. No input or output.
  [[nodiscard]] virtual VerifierRef reference() const = 0;
  // Whether the payload would satisfy the requirements; moves no funds.
  [[nodiscard]] virtual rt::Task<FacilitatorResult<VerifyOutcome>> verify(
      const X402Carry<PaymentPayload>& payload,
      const X402Carry<PaymentRequirements>& requirements) = 0;
  // Settles the payment. Never repeated by the engine on its own.
  [[nodiscard]] virtual rt::Task<FacilitatorResult<SettleOutcome>> settle(
      const X402Carry<PaymentPayload>& payload,
      const X402Carry<PaymentRequirements>& requirements) = 0;
  // nullopt: the facilitator publishes no routes, and every offer passes.
  [[nodiscard]] virtual rt::Task<FacilitatorResult<std::optional<std::vector<SupportedPair>>>>
  supported_pairs() = 0;
};

// Where an HTTP facilitator client gets its request headers from; called
// once per request, before sending. Safe for concurrent use.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  [[nodiscard]] virtual rt::Task<FacilitatorResult<std::vector<std::pair<std::string, std::string>>>>
  headers() = 0;
};

// No headers at all. Immutable.
class NoAuth final : public AuthProvider {
 public:
  rt::Task<FacilitatorResult<std::vector<std::pair<std::string, std::string>>>> headers() override;
};

// "authorization: Bearer {token}". Immutable.
class BearerAuth final : public AuthProvider {
 public:
  explicit BearerAuth(std::string token) : token_(std::move(token)) {}
  rt::Task<FacilitatorResult<std::vector<std::pair<std::string, std::string>>>> headers() override;

 private:
  std::string token_;
};

}  // namespace zav::payments
