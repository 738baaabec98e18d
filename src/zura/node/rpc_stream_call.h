// What the node's streaming call methods (server-streaming, client-
// streaming, duplex) share: the refusals of options a mode cannot honour,
// the opening steps every mode takes before it registers its call, the
// request headers and the preparation of a call whose request streams.
//
// Internal to the node's RPC methods. Every function is safe for
// concurrent use; the tasks take what they need by value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rt/asio.h"
#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/stream_call_handles.h"

namespace zav::zura::rpc_streams {

inline constexpr std::string_view kOrgProofUnaryOnlyText =
    "org admission (org_proof_intent) is unary-only; use `call` for a protected service";
inline constexpr std::string_view kStreamWindowZeroText =
    "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump";
inline constexpr std::string_view kRequestWindowZeroText =
    "request_window_initial must be None or >= 1; Some(0) deadlocks send";

// Codec (Encode) with `text`.
[[nodiscard]] RpcError option_refusal(std::string_view text);

// The first of the refusals a mode checks, in this order: an org-admission
// intent, a request window of 0 (when `check_request_window`), a stream
// window of 0 (when `check_stream_window`).
[[nodiscard]] base::Result<void, RpcError> check_stream_options(const CallOptions& opts, bool check_request_window,
                                                                bool check_stream_window);

// A call after the steps every mode takes before registering: its route,
// this node's origin hash and a fresh call id.
struct OpenedCall {
  std::shared_ptr<const RpcRoute> route;
  uint64_t origin = 0;
  uint64_t call_id = 0;
};

// Resolves the route, makes sure the reply subscription at `target` is
// confirmed and mints the call id. Route and subscription errors come back
// unchanged; nothing is registered. Waits only for the subscription.
[[nodiscard]] rt::Task<base::Result<OpenedCall, RpcError>> open_call(std::shared_ptr<ZuraNode> node, uint64_t target,
                                                                     std::string service);

// The request headers in wire order: the trace headers, then the request
// window, then the stream window (each only when given), then the caller's.
[[nodiscard]] RpcHeaders request_headers(const CallOptions& opts, std::optional<uint32_t> request_window,
                                         std::optional<uint32_t> stream_window);

// `base`, with the trace flag when the options carry a trace context.
[[nodiscard]] uint16_t request_flags(const CallOptions& opts, uint16_t base);

// The deadline as Unix nanoseconds; 0 without one.
[[nodiscard]] uint64_t deadline_ns(const CallOptions& opts);

// Where a call's frames go. `route` must be valid.
[[nodiscard]] StreamCallTarget call_target(const std::shared_ptr<ZuraNode>& node, const OpenedCall& call,
                                           uint64_t target);

// The setup of a client-streaming or duplex call whose pending entry is
// registered: request credits with their intake task (reading the entry's
// credit channel) when the options ask for a request window, otherwise
// none (and `credits_rx` is dropped, which discards the call's grants);
// the observer; the cancel watcher. `headers` and `flags` are the
// request's.
[[nodiscard]] StreamCallSetup prepare_upload_call(const std::shared_ptr<ZuraNode>& node, const OpenedCall& call,
                                                  uint64_t target, std::string service, const CallOptions& opts,
                                                  PendingTicket ticket, rt::mpsc::Receiver<uint32_t> credits_rx,
                                                  RpcHeaders headers, uint16_t flags);

}  // namespace zav::zura::rpc_streams
