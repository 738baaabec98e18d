#include "zura/identity/org_membership_cert.h"

#include <algorithm>
#include <cstring>

#include "base/ed25519.h"
#include "base/hex.h"

namespace zav::zura {

namespace {
template <class T>
T le_at(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}
template <class T>
void put_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::string OrgMembershipCert::to_hex() const { return base::hex::encode(bytes); }

base::Result<OrgMembershipCert, std::string> OrgMembershipCert::from_hex(std::string_view text) {
  auto decoded = base::hex::decode(text);
  if (!decoded) return base::fail(decoded.error().to_string());
  if (decoded->size() != kSize) return base::fail(std::string("owner_cert must be 156 bytes"));
  OrgMembershipCert c;
  std::copy(decoded->begin(), decoded->end(), c.bytes.begin());
  return c;
}

OrgCertFields OrgCertFields::read(const OrgMembershipCert& cert) {
  const uint8_t* b = cert.bytes.data();
  OrgCertFields f;
  std::memcpy(f.org.data(), b, 32);
  std::memcpy(f.member.data(), b + 32, 32);
  f.not_before = le_at<uint64_t>(b + 64);
  f.not_after = le_at<uint64_t>(b + 72);
  f.generation = le_at<uint32_t>(b + 80);
  f.extra = le_at<uint64_t>(b + 84);
  std::memcpy(f.signature.data(), b + kOrgCertBodySize, 64);
  return f;
}

OrgMembershipCert OrgCertFields::to_cert() const {
  OrgMembershipCert c;
  uint8_t* b = c.bytes.data();
  std::memcpy(b, org.data(), 32);
  std::memcpy(b + 32, member.data(), 32);
  put_le(b + 64, not_before);
  put_le(b + 72, not_after);
  put_le(b + 80, generation);
  put_le(b + 84, extra);
  std::memcpy(b + kOrgCertBodySize, signature.data(), 64);
  return c;
}

std::vector<uint8_t> OrgCertFields::signed_bytes() const {
  auto cert = to_cert();
  std::vector<uint8_t> out(kOrgCertDomain.size() + kOrgCertBodySize);
  std::memcpy(out.data(), kOrgCertDomain.data(), kOrgCertDomain.size());
  std::memcpy(out.data() + kOrgCertDomain.size(), cert.bytes.data(), kOrgCertBodySize);
  return out;
}

bool OrgCertFields::verify() const {
  return base::ed25519_verify(org, signed_bytes(), signature) == base::VerifyOutcome::Valid;
}

}  // namespace zav::zura
