#include "zura/rpc/admission_proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/blake3.h"
#include "base/clock.h"
#include "zura/rpc/request_digest.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

RpcError encode_error(std::string message) {
  return RpcError::codec(CodecDirection::Encode, "org admission: " + std::move(message));
}

}  // namespace

base::Result<std::pair<std::string, base::Bytes>, RpcError> sign_admission_proof(
    const OrgProofIntent& intent, uint64_t call_id, const RpcRequestPayload& request) {
  const auto capability = org::CapabilityAuthorityId::for_tag("zrpc:" + request.service);
  if (capability != intent.capability)
    return base::fail(
        encode_error(fmt::format("intent capability does not match the invoked service `{}`", request.service)));
  if (intent.ttl_secs < 1 || intent.ttl_secs > kMaxProofTtlSecs)
    return base::fail(encode_error(
        fmt::format("proof TTL {}s out of range (1..={})", intent.ttl_secs, kMaxProofTtlSecs)));
  auto digest = org_request_digest(request);
  if (!digest) return base::fail(encode_error("request digest failed: " + digest.error().to_string()));

  const uint64_t now = base::wall_now_ns();
  const uint64_t ttl_ns = intent.ttl_secs * 1'000'000'000ull;
  const uint64_t deadline = now > std::numeric_limits<uint64_t>::max() - ttl_ns
                                ? std::numeric_limits<uint64_t>::max()
                                : now + ttl_ns;

  constexpr auto kInvalid = "proof encode failed: invalid wire format";
  if (!intent.signer || intent.signer->is_read_only()) return base::fail(encode_error(kInvalid));
  org::CallBinding binding;
  binding.acting_org = intent.acting_org;
  binding.entity = intent.signer->entity_id();
  binding.provider_org = intent.provider_org;
  binding.provider = intent.provider;
  binding.capability = intent.capability;
  binding.membership_hash = base::blake3_hash(intent.membership_cert.to_bytes());
  binding.dispatcher_grant_hash = base::blake3_hash(intent.dispatcher_grant.to_bytes());
  if (intent.capability_grant) binding.capability_grant_hash = base::blake3_hash(intent.capability_grant->to_bytes());
  binding.request_digest = *digest;
  binding.call_id = call_id;
  binding.deadline_ns = deadline;

  OrgCallProof proof{intent.membership_cert, intent.dispatcher_grant, intent.capability_grant, deadline,
                     binding.sign(*intent.signer)};
  base::Bytes value(proof.encode());
  if (value.size() > kMaxOrgProofLen) return base::fail(encode_error(kInvalid));
  return std::pair{std::string(kOrgAdmissionHeader), std::move(value)};
}

}  // namespace zav::zura
