#include "zura/identity/org_call_binding.h"

#include <cstring>
#include <vector>

#include "base/blake3.h"
#include "base/byte_io.h"

namespace zav::zura {

Digest32 CapabilityAuthorityId::for_tag(std::string_view tag) {
  return base::blake3_derive_key(kCapabilityAuthorityContext,
                                 {reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
}

std::array<uint8_t, CallBinding::kTranscriptSize> CallBinding::transcript() const {
  std::vector<uint8_t> v;
  v.reserve(kTranscriptSize);
  base::ByteWriter w(v);
  w.bytes(acting_org);
  w.bytes(member);
  w.bytes(provider_org);
  w.bytes(provider);
  w.u64le(call_id);
  w.bytes(capability);
  w.u64le(deadline);
  w.bytes(certificate_digest);
  w.bytes(dispatcher_grant_digest);
  w.bytes(capability_grant_digest);
  w.bytes(request_digest);
  std::array<uint8_t, kTranscriptSize> out{};
  std::memcpy(out.data(), v.data(), kTranscriptSize);
  return out;
}

Digest32 CallBinding::transcript_hash() const {
  const auto t = transcript();
  return base::blake3_derive_key(kCallBindingContext, t);
}

base::Result<base::Ed25519Signature, EntityError> CallBinding::sign(const CallBinding& binding,
                                                                  const EntityKeypair& keypair) {
  const Digest32 h = binding.transcript_hash();
  return keypair.try_sign(h);
}

}  // namespace zav::zura
