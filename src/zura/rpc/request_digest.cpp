#include "zura/rpc/request_digest.h"

#include <vector>

#include "base/blake3.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

base::Result<org::Bytes32, RpcCodecError> org_request_digest(const RpcRequestPayload& request) {
  if (auto b = request.validate_wire_bounds(); !b) return base::fail(b.error());
  RpcRequestPayload copy;
  copy.service = request.service;
  copy.deadline_ns = request.deadline_ns;
  copy.flags = request.flags;
  copy.body = request.body;
  for (const auto& h : request.headers)
    if (h.name != kOrgAdmissionHeader) copy.headers.push_back(h);
  if (auto b = copy.validate_wire_bounds(); !b) return base::fail(b.error());
  std::vector<uint8_t> bytes;
  bytes.reserve(copy.encoded_size());
  base::ByteWriter w(bytes);
  copy.encode_into(w);
  return base::blake3_derive_key(kRequestDigestContext, bytes);
}

}  // namespace zav::zura
