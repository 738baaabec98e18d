#include "zura/rpc/preflight.h"

#include <algorithm>
#include <vector>

#include "base/compact_reader.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

std::string rpc_capability_tag(std::string_view service) { return "zrpc:" + std::string(service); }

std::optional<RpcFrameHeader> bridge_origin_check(const RpcInboundEvent& event, std::string_view service,
                                                  ServiceMetricsAtomic* metrics) {
  const auto& frame = event.frame;
  auto header = RpcFrameHeader::parse(frame.span());
  if (!header) return std::nullopt;
  if (header->kind == RPC_KIND_REQUEST && frame.size() >= kRpcPrefixSize + 1) {
    const size_t n = frame[kRpcPrefixSize];
    const uint8_t* name = frame.data() + kRpcPrefixSize + 1;
    if (n >= 1 && n <= frame.size() - (kRpcPrefixSize + 1) && base::compact::detail::valid_utf8(name, n) &&
        std::string_view(reinterpret_cast<const char*>(name), n) != service)
      return std::nullopt;
  }
  if (event.sender_node_id != 0 && event.sender_origin != header->origin) {
    if (metrics) metrics->origin_mismatch_total.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return header;
}

void strip_public_admission_header(RpcHeaders& headers) {
  std::erase_if(headers, [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; });
}

base::Bytes strip_admission_header_from_frame(const base::Bytes& frame) {
  if (frame.size() < kRpcPrefixSize || frame[0] != RPC_KIND_REQUEST) return frame;
  const auto bytes = frame.as_string_view();
  if (bytes.find(kOrgAdmissionHeader) == std::string_view::npos) return frame;
  auto request = RpcRequestPayload::decode(frame.slice(kRpcPrefixSize));
  if (!request || !find_header(request->headers, kOrgAdmissionHeader)) return frame;
  strip_public_admission_header(request->headers);
  std::vector<uint8_t> out;
  out.reserve(kRpcPrefixSize + request->encoded_size());
  out.insert(out.end(), frame.begin(), frame.begin() + kRpcPrefixSize);
  base::ByteWriter w(out);
  request->encode_into(w);  // decoded, so within the bounds
  return base::Bytes(std::move(out));
}

RpcResponsePayload capability_denial_payload(std::string_view service) {
  RpcResponsePayload r;
  r.status = RpcStatus::CapabilityDenied();
  r.body = base::Bytes("callee-side capability-auth gate denied " + rpc_capability_tag(service));
  return r;
}

RpcResponsePayload admission_denial_payload(CoarseAdmissionReason reason) {
  RpcResponsePayload r;
  r.status = RpcStatus::AdmissionDenied();
  r.body = base::Bytes(std::vector<uint8_t>{static_cast<uint8_t>(reason)});
  return r;
}

}  // namespace zav::zura
