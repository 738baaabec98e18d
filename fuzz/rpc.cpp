// RPC frames (the prefix, then the payload its kind names), payloads,
// header lists, grants and admission proofs.
#include "fuzz.h"
#include "zura/rpc/admission_proof.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/rpc_wire.h"

ZAV_FUZZ_TARGET(rpc) {
  using namespace zav;
  const base::Bytes bytes = base::Bytes::copy_from(in);
  (void)zura::parse_stream_grant(in);
  (void)zura::parse_request_grant(in);
  // As a whole frame: what a receiver reads of its prefix, then the
  // payload its kind names.
  if (auto header = zura::RpcFrameHeader::parse(in)) {
    (void)zura::rpc_frame_route(in);
    if (in.size() >= zura::kRpcPrefixSize) {
      const auto payload = base::Bytes::copy_from(in.subspan(zura::kRpcPrefixSize));
      switch (header->kind) {
        case zura::RPC_KIND_REQUEST: (void)zura::RpcRequestPayload::decode(payload); break;
        case zura::RPC_KIND_RESPONSE: (void)zura::RpcResponsePayload::decode(payload); break;
        case zura::RPC_KIND_REQUEST_CHUNK: (void)zura::RpcRequestChunkPayload::decode(payload); break;
        default: break;
      }
    }
    // A response frame as a server builds it has no route.
    if (header->kind == zura::RPC_KIND_RESPONSE) {
      (void)zura::RpcResponsePayload::decode(base::Bytes::copy_from(in.subspan(zura::kRpcHeaderSize)));
    }
  }
  {
    base::ByteReader r(in);
    if (auto headers = zura::decode_headers(r); headers && zura::check_header_bounds(*headers)) {
      std::vector<uint8_t> out;
      base::ByteWriter w(out);
      zura::encode_headers(*headers, w);
      base::ByteReader again(out);
      fuzz::require(zura::decode_headers(again).has_value());
    }
  }
  if (auto r = zura::RpcRequestPayload::decode(bytes)) {
    fuzz::require(r->validate_wire_bounds().has_value());
    std::vector<uint8_t> out;
    base::ByteWriter w(out);
    r->encode_into(w);
    auto again = zura::RpcRequestPayload::decode(base::Bytes(std::move(out)));
    fuzz::require(again.has_value() && *again == *r);
  }
  if (auto r = zura::RpcResponsePayload::decode(bytes)) fuzz::require(r->validate_wire_bounds().has_value());
  if (auto r = zura::RpcRequestChunkPayload::decode(bytes)) fuzz::require(r->validate_wire_bounds().has_value());
  if (auto p = zura::OrgCallProof::decode(in)) {
    auto again = zura::OrgCallProof::decode(p->encode());
    fuzz::require(again.has_value() && *again == *p);
  }
}
