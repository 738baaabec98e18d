#include "zura/rpc/rpc_headers.h"

#include "base/compact_reader.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

bool is_utf8(std::span<const uint8_t> b) {
  return base::compact::detail::valid_utf8(b.data(), b.size());
}

}  // namespace

bool header_name_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void encode_headers(const RpcHeaders& headers, base::ByteWriter& out) {
  out.u8(static_cast<uint8_t>(headers.size()));
  for (const auto& h : headers) {
    out.u8(static_cast<uint8_t>(h.name.size()));
    out.bytes(h.name);
    out.u16le(static_cast<uint16_t>(h.value.size()));
    out.bytes(h.value.span());
  }
}

base::Result<RpcHeaders, RpcCodecError> decode_headers(base::ByteReader& in) {
  using E = RpcCodecError;
  if (in.remaining() < 1) return base::fail(E::truncated("headers count"));
  const size_t count = *in.u8();
  if (count > kMaxHeaders) return base::fail(E::too_long(count, kMaxHeaders, "headers"));
  RpcHeaders out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (in.remaining() < 1) return base::fail(E::truncated("header name length"));
    const size_t name_len = *in.u8();
    if (name_len == 0) return base::fail(E::truncated("empty header name"));
    if (name_len > kMaxHeaderNameLen)
      return base::fail(E::too_long(name_len, kMaxHeaderNameLen, "header name"));
    if (in.remaining() < name_len) return base::fail(E::truncated("header name bytes"));
    const auto name = *in.bytes(name_len);
    if (!is_utf8(name)) return base::fail(E::invalid_utf8("header name"));
    if (in.remaining() < 2) return base::fail(E::truncated("header value length"));
    const size_t value_len = *in.u16le();
    if (value_len > kMaxHeaderValueLen)
      return base::fail(E::too_long(value_len, kMaxHeaderValueLen, "header value"));
    if (in.remaining() < value_len) return base::fail(E::truncated("header value bytes"));
    const auto value = *in.bytes(value_len);
    out.push_back({std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                   base::Bytes::copy_from(value)});
  }
  return out;
}

base::Result<void, RpcCodecError> check_header_bounds(const RpcHeaders& headers) {
  using E = RpcCodecError;
  if (headers.size() > kMaxHeaders) return base::fail(E::too_long(headers.size(), kMaxHeaders, "headers"));
  for (const auto& h : headers) {
    if (h.name.size() > kMaxHeaderNameLen)
      return base::fail(E::too_long(h.name.size(), kMaxHeaderNameLen, "header name"));
    if (h.value.size() > kMaxHeaderValueLen)
      return base::fail(E::too_long(h.value.size(), kMaxHeaderValueLen, "header value"));
  }
  return {};
}

size_t encoded_headers_size(const RpcHeaders& headers) {
  size_t n = 1;
  for (const auto& h : headers) n += 3 + h.name.size() + h.value.size();
  return n;
}

const RpcHeader* find_header(const RpcHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

RpcHeaders build_trace_headers(const TraceContext& trace) {
  RpcHeaders out;
  out.push_back(RpcHeader::text(kTraceParentHeader, trace.traceparent));
  if (!trace.tracestate.empty()) out.push_back(RpcHeader::text(kTraceStateHeader, trace.tracestate));
  return out;
}

std::optional<TraceContext> extract_trace_context(const RpcHeaders& headers) {
  std::optional<std::string> parent;
  std::string state;
  for (const auto& h : headers) {
    const bool is_parent = header_name_iequal(h.name, kTraceParentHeader);
    const bool is_state = !is_parent && header_name_iequal(h.name, kTraceStateHeader);
    if ((!is_parent && !is_state) || !is_utf8(h.value.span())) continue;
    std::string value(h.value.as_string_view());
    if (is_parent) parent = std::move(value);
    else state = std::move(value);
  }
  if (!parent) return std::nullopt;
  return TraceContext{std::move(*parent), std::move(state)};
}

}  // namespace zav::zura
