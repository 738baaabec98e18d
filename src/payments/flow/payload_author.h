// Authoring the x402 payment payload that settles one quote: a mock
// authorization on mock networks, an ERC-3009 transfer authorization
// signed as EIP-712 typed data on eip155 networks, a wallet-signed
// transaction or blob on Solana and XRPL. Nothing is sent or stored here;
// a signature is the only wait.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "payments/flow/signer.h"
#include "payments/quote.h"
#include "payments/x402/payload.h"
#include "payments/x402/schemes/exact_evm.h"
#include "zura/identity/entity_id.h"

namespace zav::payments {

// The authorization of `quote` by `address`: a window from a minute before
// issue to at most an hour later, never past expiry; a nonce fixed by the
// quote id and the address.
[[nodiscard]] ExactEvmAuthorization exact_evm_authorization_for_quote(const PaymentQuote& quote,
                                                                      std::string_view address);

// The Solana or XRPL payload object, signed by `signer`.
[[nodiscard]] rt::Task<base::Result<base::json::Value, std::string>> author_opaque_blob_payload(
    std::string ns, const PaymentRequirements& requirements, const SchemeSigner& signer);

// The carried payload for `quote`, paid by `payer` with `signers`. Asked
// only for requirements that passed can_settle with the same signers.
[[nodiscard]] rt::Task<base::Result<X402Carry<PaymentPayload>, std::string>> author_payload(
    const PaymentQuote& quote, const zura::EntityId& payer, const SignerMap& signers);

}  // namespace zav::payments
