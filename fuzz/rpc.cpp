// RPC payloads, grants and admission proofs.
#include "fuzz.h"
#include "zura/rpc/admission_proof.h"
#include "zura/rpc/rpc_frame.h"

ZAV_FUZZ_TARGET(rpc) {
  using namespace zav;
  const base::Bytes bytes = base::Bytes::copy_from(in);
  (void)zura::parse_stream_grant(in);
  (void)zura::parse_request_grant(in);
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
    auto again = zura::OrgCallProof::decode(p->encode().span());
    fuzz::require(again.has_value() && *again == *p);
  }
}
