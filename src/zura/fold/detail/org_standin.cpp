#include "zura/fold/detail/org_standin.h"

#include <cstring>

#include "base/ed25519.h"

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

uint32_t OrgRevocationState::floor_for(const OrgId& org, const MemberKey& member) const {
  return recorded_floor(org, member).value_or(0);
}

std::optional<uint32_t> OrgRevocationState::recorded_floor(const OrgId& org, const MemberKey& member) const {
  auto it = floors_.find({org, member});
  if (it == floors_.end()) return std::nullopt;
  return it->second;
}

void OrgRevocationStore::raise_floor(const OrgId& org, const MemberKey& member, uint32_t floor) {
  std::vector<FloorsRaised> callbacks;
  {
    std::lock_guard lk(mu_);
    auto cur = current_.load();
    if (cur->floor_for(org, member) >= floor && cur->recorded_floor(org, member)) return;
    auto floors = cur->floors();
    floors[{org, member}] = floor;
    current_.store(std::make_shared<const OrgRevocationState>(std::move(floors)));
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(org, member, floor);
}

void OrgRevocationStore::subscribe_floors_raised(FloorsRaised callback) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(callback));
}

}  // namespace zav::zura
