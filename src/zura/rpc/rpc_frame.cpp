#include "zura/rpc/rpc_frame.h"

#include <fmt/format.h>

#include <vector>

#include "base/byte_io.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

void write_header(base::ByteWriter& w, uint8_t kind, uint64_t origin, uint64_t call_id) {
  w.u8(kind);
  w.u8(0);
  w.u16le(0);
  w.u64le(origin);
  w.u64le(call_id);
  w.u32le(0);
}

// The 32-byte prefix of a caller-to-server frame of `size` bytes.
std::vector<uint8_t> routed_frame(uint8_t kind, uint64_t origin, uint64_t call_id, uint64_t route,
                                  size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  base::ByteWriter w(out);
  write_header(w, kind, origin, call_id);
  w.u64le(route);
  return out;
}

template <class Payload>
base::Result<base::Bytes, RpcError> build_caller_frame(uint8_t kind, uint64_t origin, uint64_t call_id,
                                                       uint64_t route, const Payload& payload) {
  if (auto bounds = payload.validate_wire_bounds(); !bounds)
    return base::fail(RpcError::codec(CodecDirection::Encode, bounds.error().to_string()));
  const size_t size = kRpcPrefixSize + payload.encoded_size();
  if (auto fits = check_frame_size(size); !fits) return base::fail(std::move(fits.error()));
  std::vector<uint8_t> out = routed_frame(kind, origin, call_id, route, size);
  base::ByteWriter w(out);
  payload.encode_into(w);
  return base::Bytes(std::move(out));
}

RpcResponsePayload refusal(std::string text, ResponseShape shape) {
  RpcResponsePayload r;
  r.status = RpcStatus::Internal();
  r.body = base::Bytes(std::move(text));
  if (shape == ResponseShape::StreamChunk)
    r.headers.push_back(RpcHeader::text(kStreamingHeader, kStreamingEnd));
  return r;
}

}  // namespace

std::optional<RpcFrameHeader> RpcFrameHeader::parse(std::span<const uint8_t> frame) {
  if (frame.size() < kRpcHeaderSize) return std::nullopt;
  const uint8_t* p = frame.data();
  RpcFrameHeader h;
  h.kind = p[rpc_offset::kKind];
  h.flags = p[rpc_offset::kFlags];
  h.reserved = base::load_le<uint16_t>(p + rpc_offset::kReserved);
  h.origin = base::load_le<uint64_t>(p + rpc_offset::kOrigin);
  h.call_id = base::load_le<uint64_t>(p + rpc_offset::kCallId);
  h.checksum = base::load_le<uint32_t>(p + rpc_offset::kChecksum);
  return h;
}

std::optional<uint64_t> rpc_frame_route(std::span<const uint8_t> frame) {
  if (frame.size() < kRpcPrefixSize) return std::nullopt;
  return base::load_le<uint64_t>(frame.data() + rpc_offset::kRoute);
}

base::Result<void, RpcError> check_frame_size(size_t frame_size) {
  if (frame_size <= kMaxRpcFrameSize) return {};
  return base::fail(RpcError::codec(
      CodecDirection::Encode,
      fmt::format("rpc frame of {} bytes exceeds the {}-byte datagram limit", frame_size, kMaxRpcFrameSize)));
}

base::Result<base::Bytes, RpcError> build_request_frame(uint64_t origin, uint64_t call_id, uint64_t route,
                                                        const RpcRequestPayload& request) {
  return build_caller_frame(RPC_KIND_REQUEST, origin, call_id, route, request);
}

base::Result<base::Bytes, RpcError> build_request_chunk_frame(uint64_t origin, uint64_t call_id,
                                                              uint64_t route,
                                                              const RpcRequestChunkPayload& chunk) {
  return build_caller_frame(RPC_KIND_REQUEST_CHUNK, origin, call_id, route, chunk);
}

base::Bytes build_cancel_frame(uint64_t origin, uint64_t call_id, uint64_t route) {
  return base::Bytes(routed_frame(RPC_KIND_CANCEL, origin, call_id, route, kCancelFrameSize));
}

base::Bytes build_stream_grant_frame(uint64_t origin, uint64_t call_id, uint64_t route, uint32_t credits) {
  std::vector<uint8_t> out = routed_frame(RPC_KIND_STREAM_GRANT, origin, call_id, route, kStreamGrantFrameSize);
  base::ByteWriter w(out);
  w.u32be(credits);
  return base::Bytes(std::move(out));
}

RpcResponsePayload bound_response(RpcResponsePayload response, ResponseShape shape) {
  if (auto bounds = response.validate_wire_bounds(); !bounds)
    return refusal("response exceeds wire bounds: " + bounds.error().to_string(), shape);
  const size_t size = kRpcPrefixSize + response.encoded_size();
  if (size > kMaxRpcFrameSize)
    return refusal(fmt::format("response frame too large ({} > {} bytes)", size, kMaxRpcFrameSize), shape);
  return response;
}

namespace {

base::Bytes response_frame(uint64_t origin, uint64_t call_id, const std::optional<uint64_t>& route,
                           const RpcResponsePayload& response, ResponseShape shape) {
  // The common case is sent as it is, without a copy.
  std::optional<RpcResponsePayload> replaced;
  const RpcResponsePayload* p = &response;
  if (!response.validate_wire_bounds() || kRpcPrefixSize + response.encoded_size() > kMaxRpcFrameSize) {
    replaced = bound_response(response, shape);
    p = &*replaced;
  }
  std::vector<uint8_t> out;
  out.reserve(kRpcHeaderSize + (route ? 8 : 0) + p->encoded_size());
  base::ByteWriter w(out);
  write_header(w, RPC_KIND_RESPONSE, origin, call_id);
  if (route) w.u64le(*route);
  p->encode_into(w);
  return base::Bytes(std::move(out));
}

}  // namespace

base::Bytes build_response_frame(uint64_t origin, uint64_t call_id, const RpcResponsePayload& response,
                                 ResponseShape shape) {
  return response_frame(origin, call_id, std::nullopt, response, shape);
}

base::Bytes build_routed_response_frame(uint64_t origin, uint64_t call_id, uint64_t route,
                                        const RpcResponsePayload& response, ResponseShape shape) {
  return response_frame(origin, call_id, route, response, shape);
}

base::Bytes build_request_grant_frame(uint64_t origin, uint64_t call_id, uint32_t credits) {
  std::vector<uint8_t> out;
  out.reserve(kRequestGrantFrameSize - 8);
  base::ByteWriter w(out);
  write_header(w, RPC_KIND_REQUEST_GRANT, origin, call_id);
  w.u64le(call_id);
  w.u32be(credits);
  return base::Bytes(std::move(out));
}

base::Bytes insert_rpc_route(const base::Bytes& frame, uint64_t route) {
  if (frame.size() < kRpcHeaderSize) return frame;
  std::vector<uint8_t> out;
  out.reserve(frame.size() + 8);
  out.insert(out.end(), frame.begin(), frame.begin() + kRpcHeaderSize);
  base::ByteWriter w(out);
  w.u64le(route);
  out.insert(out.end(), frame.begin() + kRpcHeaderSize, frame.end());
  return base::Bytes(std::move(out));
}

std::optional<uint32_t> parse_stream_grant(std::span<const uint8_t> frame) {
  if (frame.size() != kStreamGrantFrameSize) return std::nullopt;
  const uint32_t credits = base::load_be<uint32_t>(frame.data() + kRpcPrefixSize);
  if (credits == 0) return std::nullopt;
  return credits;
}

std::optional<uint32_t> parse_request_grant(std::span<const uint8_t> frame) {
  if (frame.size() != kRequestGrantFrameSize) return std::nullopt;
  const uint64_t header_call = base::load_le<uint64_t>(frame.data() + rpc_offset::kCallId);
  const uint64_t call = base::load_le<uint64_t>(frame.data() + kRpcPrefixSize);
  const uint32_t credits = base::load_be<uint32_t>(frame.data() + kRpcPrefixSize + 8);
  if (call != header_call || credits == 0) return std::nullopt;
  return credits;
}

}  // namespace zav::zura
