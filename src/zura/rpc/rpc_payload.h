// The payloads of REQUEST, RESPONSE and REQUEST_CHUNK frames.
//
// Request:  service length u8 (1..255), service (UTF-8), deadline_ns u64,
//           flags u16, header list, body length u32 (<= 4 MiB), body.
// Response: status u16, header list, body length u32, body.
// Chunk:    call_id u64, flags u16, header list, body length u32, body.
//
// Decoders read the payload from offset 32 of the frame, check every length
// before using it, take the body as a view of the frame's buffer and ignore
// bytes after the body. `encode_into` writes the wire form as it is: run
// `validate_wire_bounds` first, since a count or length beyond its field
// would wrap (the frame builders of rpc_frame.h always do).
//
// Value types.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_io.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "zura/rpc/rpc_codec_error.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/rpc_status.h"

namespace zav::zura {

struct RpcRequestPayload {
  std::string service;
  RpcHeaders headers;
  base::Bytes body;
  uint64_t deadline_ns = 0;  // Unix nanoseconds; 0: no deadline
  uint16_t flags = 0;

  // The first bound broken, in wire order: service over 255 bytes, then the
  // headers, then a body over 4 MiB. An empty service passes.
  [[nodiscard]] base::Result<void, RpcCodecError> validate_wire_bounds() const;
  void encode_into(base::ByteWriter& out) const;
  [[nodiscard]] size_t encoded_size() const;
  [[nodiscard]] static base::Result<RpcRequestPayload, RpcCodecError> decode(const base::Bytes& bytes);

  friend bool operator==(const RpcRequestPayload&, const RpcRequestPayload&) = default;
};

struct RpcResponsePayload {
  RpcHeaders headers;
  base::Bytes body;
  RpcStatus status;

  [[nodiscard]] base::Result<void, RpcCodecError> validate_wire_bounds() const;
  void encode_into(base::ByteWriter& out) const;
  [[nodiscard]] size_t encoded_size() const;
  [[nodiscard]] static base::Result<RpcResponsePayload, RpcCodecError> decode(const base::Bytes& bytes);

  friend bool operator==(const RpcResponsePayload&, const RpcResponsePayload&) = default;
};

struct RpcRequestChunkPayload {
  uint64_t call_id = 0;
  uint16_t flags = 0;  // REQUEST_END on the last chunk
  RpcHeaders headers;
  base::Bytes body;

  [[nodiscard]] base::Result<void, RpcCodecError> validate_wire_bounds() const;
  void encode_into(base::ByteWriter& out) const;
  [[nodiscard]] size_t encoded_size() const;
  [[nodiscard]] static base::Result<RpcRequestChunkPayload, RpcCodecError> decode(
      const base::Bytes& bytes);

  friend bool operator==(const RpcRequestChunkPayload&, const RpcRequestChunkPayload&) = default;
};

// The wire `deadline_ns` of a monotonic deadline: the wall clock now plus
// (or minus) the time left, saturating at 0 and at the u64 maximum. Both
// clocks are read once, through the process clock.
[[nodiscard]] uint64_t instant_to_unix_nanos(base::MonoTime deadline);

}  // namespace zav::zura
