// The digest that binds an admission proof to the exact request: BLAKE3 key
// derivation with "ewd-cdu-qjk-copkxrx-d6" over the request's wire form
// with every "zav-org-admission" header left out, so the caller (before
// the proof exists) and the provider (after) hash the same bytes.
#pragma once

#include "base/error.h"
#include "zura/org/membership_cert.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

inline constexpr std::string_view kRequestDigestContext = "ewd-cdu-qjk-copkxrx-d6";

// The request must lie within the wire bounds, with and without its
// admission headers; the first bound broken is the error.
[[nodiscard]] base::Result<org::Bytes32, RpcCodecError> org_request_digest(const RpcRequestPayload& request);

}  // namespace zav::zura
