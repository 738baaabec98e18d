#include "zura/org/membership_cert.h"

#include <chrono>
#include <cstring>

#include "base/ed25519.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zav::zura::org {

base::Result<void, OrgError> OrgId::verify(std::span<const uint8_t> message,
                                           std::span<const uint8_t, 64> signature) const {
  switch (base::ed25519_verify(bytes, message, signature)) {
    case base::VerifyOutcome::Valid: return {};
    case base::VerifyOutcome::KeyInvalid: return base::fail(OrgError::InvalidOrgPublicKey);
    case base::VerifyOutcome::SignatureInvalid: break;
  }
  return base::fail(OrgError::InvalidSignature);
}

std::string OrgId::to_string() const { return base::hex::encode(bytes); }

std::string OrgId::debug_string() const {
  return "OrgId(" + base::hex::encode(std::span<const uint8_t>(bytes).first(8)) + "...)";
}

base::Result<OrgId, std::string> OrgId::from_hex(std::string_view text) {
  auto raw = base::hex::decode(text);
  if (!raw) return base::fail(raw.error().to_string());
  if (raw->size() != 32) return base::fail(std::string("org_id must be 32 bytes"));
  OrgId id;
  std::memcpy(id.bytes.data(), raw->data(), 32);
  return id;
}

std::array<uint8_t, OrgMembershipCert::kSize> OrgMembershipCert::to_bytes() const {
  std::array<uint8_t, kSize> b{};
  std::memcpy(b.data(), org_id.bytes.data(), 32);
  std::memcpy(b.data() + 32, member.bytes().data(), 32);
  detail::put_u64le(b.data() + 64, not_before);
  detail::put_u64le(b.data() + 72, not_after);
  detail::put_u32le(b.data() + 80, member_generation);
  detail::put_u64le(b.data() + 84, nonce);
  std::memcpy(b.data() + 92, signature.data(), 64);
  return b;
}

base::Result<OrgMembershipCert, OrgError> OrgMembershipCert::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kSize) return base::fail(OrgError::InvalidWireFormat);
  OrgMembershipCert c;
  std::memcpy(c.org_id.bytes.data(), b.data(), 32);
  c.member = EntityId(std::span<const uint8_t, 32>(b.data() + 32, 32));
  c.not_before = detail::get_u64le(b.data() + 64);
  c.not_after = detail::get_u64le(b.data() + 72);
  c.member_generation = detail::get_u32le(b.data() + 80);
  c.nonce = detail::get_u64le(b.data() + 84);
  std::memcpy(c.signature.data(), b.data() + 92, 64);
  return c;
}

std::array<uint8_t, OrgMembershipCert::kSigningInputSize> OrgMembershipCert::signing_input() const {
  std::array<uint8_t, kSigningInputSize> in{};
  const auto b = to_bytes();
  std::memcpy(in.data(), kOrgCertTag.data(), kOrgCertTag.size());
  std::memcpy(in.data() + kOrgCertTag.size(), b.data(), 92);
  return in;
}

base::Result<void, OrgError> OrgMembershipCert::is_valid_at_with_skew(uint64_t now, uint64_t skew) const {
  if (skew > kMaxTokenClockSkewSecs) return base::fail(OrgError::SkewTooLarge);
  if (not_before >= not_after) return base::fail(OrgError::CertWindowReversed);
  if (not_after - not_before > kMaxOrgCertTtlSecs) return base::fail(OrgError::CertWindowTooLong);
  if (auto v = org_id.verify(signing_input(), signature); !v) return v;
  OrgError why{};
  if (!window_admits(not_before, not_after, now, skew, why)) return base::fail(why);
  return {};
}

std::string OrgMembershipCert::to_hex() const { return base::hex::encode(to_bytes()); }

base::Result<OrgMembershipCert, std::string> OrgMembershipCert::from_hex(std::string_view text) {
  auto raw = base::hex::decode(text);
  if (!raw) return base::fail(raw.error().to_string());
  auto c = from_bytes(*raw);
  if (!c) return base::fail(std::string(to_string(c.error())));
  return *c;
}

base::Result<OrgId, base::JsonError> OrgId::read_json(base::json::Reader& r) {
  if (r.peek() != '"') return base::fail(r.invalid_type("a hex string"));
  std::string text;
  if (auto s = r.read_string(text); !s) return base::fail(std::move(s.error()));
  auto id = from_hex(text);
  if (!id) return base::fail(r.data_error(id.error()));
  return *id;
}

base::Result<OrgMembershipCert, base::JsonError> OrgMembershipCert::read_json(base::json::Reader& r) {
  if (r.peek() != '"') return base::fail(r.invalid_type("a hex string"));
  std::string text;
  if (auto s = r.read_string(text); !s) return base::fail(std::move(s.error()));
  auto cert = from_hex(text);
  if (!cert) return base::fail(r.data_error(cert.error()));
  return *cert;
}

base::Result<std::optional<OrgMembershipCert>, base::JsonError> OrgMembershipCert::read_json_optional(
    base::json::Reader& r) {
  auto null = r.take_null();
  if (!null) return base::fail(std::move(null.error()));
  if (*null) return std::optional<OrgMembershipCert>();
  auto cert = read_json(r);
  if (!cert) return base::fail(std::move(cert.error()));
  return std::optional<OrgMembershipCert>(*cert);
}

void OrgMembershipCert::write_json_optional(base::json::Writer& w, const std::optional<OrgMembershipCert>& cert) {
  if (cert)
    w.string(cert->to_hex());
  else
    w.null();
}

void OrgMembershipCert::write_compact(std::vector<uint8_t>& out) const {
  const auto b = to_bytes();
  out.push_back(0x9C);
  out.push_back(0x01);
  out.insert(out.end(), b.begin(), b.end());
}

uint64_t current_timestamp() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace zav::zura::org
