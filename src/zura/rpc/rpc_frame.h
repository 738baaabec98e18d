// Building and reading whole RPC frames (layout in rpc_wire.h).
//
// Every outbound frame is built here, and the builders enforce what the
// mesh can carry: a request or request chunk must lie within the wire
// bounds and its frame within one packet event (8104 bytes), else the call
// fails locally with `RpcError::Codec` (Encode) and nothing is sent; a
// response that does not fit is replaced by status 6 with a fixed text, so
// a caller always gets an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

// The first 24 bytes of a frame. Value type.
struct RpcFrameHeader {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;
  uint32_t checksum = 0;

  // Nothing when the frame is shorter than 24 bytes.
  [[nodiscard]] static std::optional<RpcFrameHeader> parse(std::span<const uint8_t> frame);
  friend bool operator==(const RpcFrameHeader&, const RpcFrameHeader&) = default;
};

// The route at offset 24; nothing when the frame is shorter than 32 bytes.
[[nodiscard]] std::optional<uint64_t> rpc_frame_route(std::span<const uint8_t> frame);

// "rpc frame of {size} bytes exceeds the 8104-byte datagram limit", as a
// Codec (Encode) error, when `frame_size` is over the limit.
[[nodiscard]] base::Result<void, RpcError> check_frame_size(size_t frame_size);

// Caller to server; the route is the service's request channel id.
[[nodiscard]] base::Result<base::Bytes, RpcError> build_request_frame(
    uint64_t origin, uint64_t call_id, uint64_t route, const RpcRequestPayload& request);
[[nodiscard]] base::Result<base::Bytes, RpcError> build_request_chunk_frame(
    uint64_t origin, uint64_t call_id, uint64_t route, const RpcRequestChunkPayload& chunk);
[[nodiscard]] base::Bytes build_cancel_frame(uint64_t origin, uint64_t call_id, uint64_t route);
[[nodiscard]] base::Bytes build_stream_grant_frame(uint64_t origin, uint64_t call_id, uint64_t route,
                                                   uint32_t credits);

// Which refusal headers a replaced response carries: none for unary and
// client-streaming calls, ("zrpc-streaming", "end") on a response stream.
enum class ResponseShape : uint8_t { Single, StreamChunk };

// `response` when it fits the wire bounds and one frame event; otherwise
// status 6 with "response exceeds wire bounds: " + the codec error's text,
// or "response frame too large ({size} > 8104 bytes)".
[[nodiscard]] RpcResponsePayload bound_response(RpcResponsePayload response,
                                                ResponseShape shape = ResponseShape::Single);

// Server to caller, without the route (see `insert_rpc_route`): the 24-byte
// header then the payload, which goes through `bound_response` first.
[[nodiscard]] base::Bytes build_response_frame(uint64_t origin, uint64_t call_id,
                                               const RpcResponsePayload& response,
                                               ResponseShape shape = ResponseShape::Single);
// The same frame with `route` already in place: what
// `insert_rpc_route(build_response_frame(...), route)` yields, in one
// buffer.
[[nodiscard]] base::Bytes build_routed_response_frame(uint64_t origin, uint64_t call_id, uint64_t route,
                                                      const RpcResponsePayload& response,
                                                      ResponseShape shape = ResponseShape::Single);
// 36 bytes without the route: the header, the call id again, the credits
// big-endian; 44 once routed.
[[nodiscard]] base::Bytes build_request_grant_frame(uint64_t origin, uint64_t call_id,
                                                    uint32_t credits);

// A new buffer with `route` at offset 24; a frame shorter than 24 bytes is
// returned unchanged.
[[nodiscard]] base::Bytes insert_rpc_route(const base::Bytes& frame, uint64_t route);

// The credits of a usable grant: exactly 36 bytes with credits not 0
// (STREAM_GRANT); exactly 44 bytes, the call id at 32 equal to the
// header's, credits not 0 (REQUEST_GRANT). The kind is not checked.
[[nodiscard]] std::optional<uint32_t> parse_stream_grant(std::span<const uint8_t> frame);
[[nodiscard]] std::optional<uint32_t> parse_request_grant(std::span<const uint8_t> frame);

}  // namespace zav::zura
