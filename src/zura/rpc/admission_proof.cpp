#include "zura/rpc/admission_proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/blake3.h"
#include "base/clock.h"
#include "base/compact_reader.h"
#include "base/compact_writer.h"
#include "zura/rpc/request_digest.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura {

namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> read_sized(base::compact::Reader& r) {
  auto b = r.bytes();
  if (!b || b->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

RpcError encode_error(std::string message) {
  return RpcError::codec(CodecDirection::Encode, "org admission: " + std::move(message));
}

}  // namespace

base::Bytes OrgCallProof::encode() const {
  std::vector<uint8_t> out;
  out.reserve(capability_grant ? 741 : 421);
  base::compact::Writer w(out);
  w.bytes(membership_cert.bytes);
  w.bytes(dispatcher_grant.bytes);
  w.u8(capability_grant ? 1 : 0);
  if (capability_grant) w.bytes(capability_grant->bytes);
  w.u64(deadline_ns);
  w.bytes(signature);
  return base::Bytes(std::move(out));
}

std::optional<OrgCallProof> OrgCallProof::decode(std::span<const uint8_t> value) {
  if (value.size() > kMaxOrgProofLen) return std::nullopt;
  base::compact::Reader r(value);
  OrgCallProof p;
  auto cert = read_sized<OrgMembershipCert::kSize>(r);
  if (!cert) return std::nullopt;
  p.membership_cert.bytes = *cert;
  auto grant = read_sized<OrgDispatcherGrant::kSize>(r);
  if (!grant) return std::nullopt;
  p.dispatcher_grant.bytes = *grant;
  auto tag = r.u8();
  if (!tag || *tag > 1) return std::nullopt;
  if (*tag == 1) {
    auto cap = read_sized<OrgCapabilityGrant::kSize>(r);
    if (!cap) return std::nullopt;
    p.capability_grant = OrgCapabilityGrant{*cap};
  }
  auto deadline = r.u64();
  if (!deadline) return std::nullopt;
  p.deadline_ns = *deadline;
  auto sig = read_sized<base::kEd25519SignatureSize>(r);
  // Bytes after the signature are not examined.
  if (!sig) return std::nullopt;
  p.signature = *sig;
  return p;
}

base::Result<std::pair<std::string, base::Bytes>, RpcError> sign_admission_proof(
    const OrgProofIntent& intent, uint64_t call_id, const RpcRequestPayload& request) {
  const Digest32 capability = CapabilityAuthorityId::for_tag("zrpc:" + request.service);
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
  CallBinding binding;
  binding.acting_org = intent.acting_org;
  binding.member = intent.signer->entity_id().bytes();
  binding.provider_org = intent.provider_org;
  binding.provider = intent.provider;
  binding.capability = intent.capability;
  binding.certificate_digest = base::blake3_hash(intent.membership_cert.bytes);
  binding.dispatcher_grant_digest = base::blake3_hash(intent.dispatcher_grant.bytes);
  if (intent.capability_grant) binding.capability_grant_digest = base::blake3_hash(intent.capability_grant->bytes);
  binding.request_digest = *digest;
  binding.call_id = call_id;
  binding.deadline = deadline;
  auto signature = CallBinding::sign(binding, *intent.signer);
  if (!signature) return base::fail(encode_error(kInvalid));

  OrgCallProof proof{intent.membership_cert, intent.dispatcher_grant, intent.capability_grant, deadline,
                     *signature};
  base::Bytes value = proof.encode();
  if (value.size() > kMaxOrgProofLen) return base::fail(encode_error(kInvalid));
  return std::pair{std::string(kOrgAdmissionHeader), std::move(value)};
}

}  // namespace zav::zura
