// The per-frame checks every served service runs before a frame reaches
// its call state machine, and the refusal payloads it answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/org_admission.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

// "zrpc:" + service: the capability tag a node announces for a service.
[[nodiscard]] std::string rpc_capability_tag(std::string_view service);

// The frame's header when it passes, nothing when it is dropped: shorter
// than 24 bytes; a REQUEST naming another service (a valid UTF-8 name of
// at least one byte inside the frame); or, from a known sender, an origin
// differing from the sender's, counted in `origin_mismatch_total`.
[[nodiscard]] std::optional<RpcFrameHeader> bridge_origin_check(const RpcInboundEvent& event,
                                                                std::string_view service,
                                                                ServiceMetricsAtomic* metrics);

// Removes every header named exactly "zav-org-admission"; the rest keep
// their order.
void strip_public_admission_header(RpcHeaders& headers);

// A public service's REQUEST without its admission headers: the frame
// unchanged unless it holds the 17 header-name bytes somewhere and decodes
// with such a header, else the first 32 bytes and the re-encoded payload.
// A frame that does not decode passes unchanged (its server answers it).
[[nodiscard]] base::Bytes strip_admission_header_from_frame(const base::Bytes& frame);

// Status 8, body "callee-side capability-auth gate denied zrpc:" + service.
[[nodiscard]] RpcResponsePayload capability_denial_payload(std::string_view service);
// Status 9, the one-byte coarse reason as the body.
[[nodiscard]] RpcResponsePayload admission_denial_payload(CoarseAdmissionReason reason);

}  // namespace zav::zura
