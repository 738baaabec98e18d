// The header list of RPC payloads and the trace-context headers.
//
// A header is a name (UTF-8, 1 to 64 bytes) and a raw value (0 to 4096
// bytes); a list holds at most 32, in the order sent, duplicates allowed.
// Wire form: count u8, then per header name length u8, name, value length
// u16 little-endian, value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/bytes.h"
#include "base/error.h"
#include "zura/rpc/rpc_codec_error.h"

namespace zav::zura {

// Value type.
struct RpcHeader {
  std::string name;
  base::Bytes value;

  [[nodiscard]] static RpcHeader text(std::string_view name, std::string_view value) {
    return {std::string(name), base::Bytes::copy_from(value)};
  }
  friend bool operator==(const RpcHeader&, const RpcHeader&) = default;
};

using RpcHeaders = std::vector<RpcHeader>;

// Appends the list's wire form. The list must lie within the bounds
// (`check_header_bounds`): a count or length beyond its field would wrap.
void encode_headers(const RpcHeaders& headers, base::ByteWriter& out);

// Reads a list at the cursor and advances it; values are copied.
[[nodiscard]] base::Result<RpcHeaders, RpcCodecError> decode_headers(base::ByteReader& in);

// The first header over a bound, in wire order: more than 32 headers, then
// per header a name over 64 bytes or a value over 4096 bytes. An empty name
// is not checked here (the decoder reports it).
[[nodiscard]] base::Result<void, RpcCodecError> check_header_bounds(const RpcHeaders& headers);

// Wire bytes of a list within bounds.
[[nodiscard]] size_t encoded_headers_size(const RpcHeaders& headers);

// Header names compared ASCII case-insensitively.
[[nodiscard]] bool header_name_iequal(std::string_view a, std::string_view b);

// The first header named exactly `name`, byte for byte.
[[nodiscard]] const RpcHeader* find_header(const RpcHeaders& headers, std::string_view name);

// W3C trace context as carried by a request; an empty `tracestate` is absent.
struct TraceContext {
  std::string traceparent;
  std::string tracestate;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// ("traceparent", parent) and, when the state is not empty, ("tracestate",
// state).
[[nodiscard]] RpcHeaders build_trace_headers(const TraceContext& trace);

// Names compared ASCII case-insensitively, a later header replacing an
// earlier one, values that are not UTF-8 skipped; present only when a trace
// parent was found. Values are not checked against the W3C syntax.
[[nodiscard]] std::optional<TraceContext> extract_trace_context(const RpcHeaders& headers);

}  // namespace zav::zura
