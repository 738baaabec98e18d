#include "zura/rpc/rpc_payload.h"

#include <chrono>

#include "base/compact_reader.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

using E = RpcCodecError;

base::Result<void, RpcCodecError> check_body(size_t len) {
  if (len > kMaxBodyLen) return base::fail(E::too_long(len, kMaxBodyLen, "body"));
  return {};
}

void encode_body(const base::Bytes& body, base::ByteWriter& out) {
  out.u32le(static_cast<uint32_t>(body.size()));
  out.bytes(body.span());
}

// Body length and body at the cursor, the body a view of `frame`.
base::Result<base::Bytes, RpcCodecError> decode_body(base::ByteReader& in, const base::Bytes& frame) {
  if (in.remaining() < 4) return base::fail(E::truncated("body length"));
  const size_t len = *in.u32le();
  if (len > kMaxBodyLen) return base::fail(E::too_long(len, kMaxBodyLen, "body"));
  if (in.remaining() < len) return base::fail(E::truncated("body bytes"));
  return frame.slice_ref(*in.bytes(len));
}

// The header list and body that end every payload.
base::Result<void, RpcCodecError> decode_tail(base::ByteReader& in, const base::Bytes& frame,
                                              RpcHeaders& headers, base::Bytes& body) {
  auto h = decode_headers(in);
  if (!h) return base::fail(h.error());
  headers = std::move(*h);
  auto b = decode_body(in, frame);
  if (!b) return base::fail(b.error());
  body = std::move(*b);
  return {};
}

}  // namespace

base::Result<void, RpcCodecError> RpcRequestPayload::validate_wire_bounds() const {
  if (service.size() > kMaxServiceLen)
    return base::fail(E::too_long(service.size(), kMaxServiceLen, "service"));
  if (auto h = check_header_bounds(headers); !h) return h;
  return check_body(body.size());
}

void RpcRequestPayload::encode_into(base::ByteWriter& out) const {
  out.u8(static_cast<uint8_t>(service.size()));
  out.bytes(service);
  out.u64le(deadline_ns);
  out.u16le(flags);
  encode_headers(headers, out);
  encode_body(body, out);
}

size_t RpcRequestPayload::encoded_size() const {
  return 1 + service.size() + 8 + 2 + encoded_headers_size(headers) + 4 + body.size();
}

base::Result<RpcRequestPayload, RpcCodecError> RpcRequestPayload::decode(const base::Bytes& bytes) {
  base::ByteReader in(bytes.span());
  RpcRequestPayload p;
  if (in.remaining() < 1) return base::fail(E::truncated("service length"));
  const size_t service_len = *in.u8();
  if (service_len == 0) return base::fail(E::truncated("empty service name"));
  if (in.remaining() < service_len) return base::fail(E::truncated("service bytes"));
  const auto service = *in.bytes(service_len);
  if (!base::compact::detail::valid_utf8(service.data(), service.size()))
    return base::fail(E::invalid_utf8("service"));
  p.service.assign(reinterpret_cast<const char*>(service.data()), service.size());
  if (in.remaining() < 8) return base::fail(E::truncated("deadline_ns"));
  p.deadline_ns = *in.u64le();
  if (in.remaining() < 2) return base::fail(E::truncated("flags"));
  p.flags = *in.u16le();
  if (auto tail = decode_tail(in, bytes, p.headers, p.body); !tail) return base::fail(tail.error());
  return p;
}

base::Result<void, RpcCodecError> RpcResponsePayload::validate_wire_bounds() const {
  if (auto h = check_header_bounds(headers); !h) return h;
  return check_body(body.size());
}

void RpcResponsePayload::encode_into(base::ByteWriter& out) const {
  out.u16le(status.wire());
  encode_headers(headers, out);
  encode_body(body, out);
}

size_t RpcResponsePayload::encoded_size() const {
  return 2 + encoded_headers_size(headers) + 4 + body.size();
}

base::Result<RpcResponsePayload, RpcCodecError> RpcResponsePayload::decode(const base::Bytes& bytes) {
  base::ByteReader in(bytes.span());
  RpcResponsePayload p;
  if (in.remaining() < 2) return base::fail(E::truncated("status"));
  p.status = RpcStatus(*in.u16le());
  if (auto tail = decode_tail(in, bytes, p.headers, p.body); !tail) return base::fail(tail.error());
  return p;
}

base::Result<void, RpcCodecError> RpcRequestChunkPayload::validate_wire_bounds() const {
  if (auto h = check_header_bounds(headers); !h) return h;
  return check_body(body.size());
}

void RpcRequestChunkPayload::encode_into(base::ByteWriter& out) const {
  out.u64le(call_id);
  out.u16le(flags);
  encode_headers(headers, out);
  encode_body(body, out);
}

size_t RpcRequestChunkPayload::encoded_size() const {
  return 8 + 2 + encoded_headers_size(headers) + 4 + body.size();
}

base::Result<RpcRequestChunkPayload, RpcCodecError> RpcRequestChunkPayload::decode(
    const base::Bytes& bytes) {
  base::ByteReader in(bytes.span());
  RpcRequestChunkPayload p;
  if (in.remaining() < 8) return base::fail(E::truncated("call_id"));
  p.call_id = *in.u64le();
  if (in.remaining() < 2) return base::fail(E::truncated("flags"));
  p.flags = *in.u16le();
  if (auto tail = decode_tail(in, bytes, p.headers, p.body); !tail) return base::fail(tail.error());
  return p;
}

uint64_t instant_to_unix_nanos(base::MonoTime deadline) {
  const auto& clock = base::process_clock();
  const base::MonoTime now = clock.monotonic();
  const uint64_t wall = clock.wall_ns();
  constexpr uint64_t kMax = ~uint64_t{0};
  if (deadline >= now) {
    const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const auto left = static_cast<uint64_t>(ahead);
    return left > kMax - wall ? kMax : wall + left;
  }
  const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count();
  const auto past = static_cast<uint64_t>(behind);
  return past > wall ? 0 : wall - past;
}

}  // namespace zav::zura
