// The exact scheme on EVM networks ("eip155"): the EIP-712 typed data of an
// ERC-3009 TransferWithAuthorization that a wallet signs, and the payload
// object {"signature", "authorization"} built from its answer. Pure
// functions; refusals are plain texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "payments/x402/requirements.h"

namespace zav::payments {

struct ExactEvmAuthorization {
  std::string from;
  std::string to;     // must equal requirements.payTo
  std::string value;  // atomic units; must equal requirements.amount
  std::string nonce;  // bytes32 as "0x" and 64 hex digits, copied verbatim
  uint64_t valid_after = 0;   // Unix seconds
  uint64_t valid_before = 0;  // Unix seconds; above valid_after
};

namespace exact_evm {

// {"types", "primaryType", "domain", "message"}; "chainId" is a JSON number,
// the uint256 message fields decimal strings.
[[nodiscard]] base::Result<base::json::Value, std::string> typed_data(
    const PaymentRequirements& requirements, const ExactEvmAuthorization& authorization);

// Not validated: the signature is whatever the signer returned.
[[nodiscard]] base::json::Value payload_object(const ExactEvmAuthorization& authorization,
                                               std::string_view signature);

}  // namespace exact_evm
}  // namespace zav::payments
