// Stand-in for the org trust layer until it lands: the fields of a
// membership certificate read from its 156 bytes with their signature check,
// an immutable snapshot of revocation floors, and a store that swaps
// snapshots atomically and tells subscribers when a floor rises.
//
// Certificate bytes: org (32), member (32), not_before u64 LE,
// not_after u64 LE, generation u32 LE, a further u64 LE, signature (64).
// Signed bytes: "zav-org-cert-v1" then the 92 bytes before the signature.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/slot.h"
#include "zura/capability/detail/org_membership_cert.h"

namespace zav::zura {

using OrgId = std::array<uint8_t, 32>;
using MemberKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kOrgCertDomain = "zav-org-cert-v1";
inline constexpr size_t kOrgCertBodySize = 92;
static_assert(kOrgCertDomain.size() + kOrgCertBodySize == 107);
static_assert(OrgMembershipCert::kSize == kOrgCertBodySize + 64);

struct OrgCertFields {
  OrgId org{};
  MemberKey member{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 0;
  uint64_t extra = 0;
  std::array<uint8_t, 64> signature{};

  [[nodiscard]] static OrgCertFields read(const OrgMembershipCert& cert);
  [[nodiscard]] OrgMembershipCert to_cert() const;
  [[nodiscard]] std::vector<uint8_t> signed_bytes() const;
  // Strict Ed25519 under `org`; false also when `org` is not a curve point.
  [[nodiscard]] bool verify() const;
};

// Immutable.
class OrgRevocationState {
 public:
  OrgRevocationState() = default;
  explicit OrgRevocationState(std::map<std::pair<OrgId, MemberKey>, uint32_t> floors) : floors_(std::move(floors)) {}
  // 0 when none is recorded.
  [[nodiscard]] uint32_t floor_for(const OrgId& org, const MemberKey& member) const;
  [[nodiscard]] std::optional<uint32_t> recorded_floor(const OrgId& org, const MemberKey& member) const;
  [[nodiscard]] const std::map<std::pair<OrgId, MemberKey>, uint32_t>& floors() const { return floors_; }

 private:
  std::map<std::pair<OrgId, MemberKey>, uint32_t> floors_;
};

// Safe for concurrent use. Callbacks run on the raising thread, after the
// new snapshot is visible, and must not raise floors themselves.
class OrgRevocationStore {
 public:
  using FloorsRaised = std::function<void(const OrgId&, const MemberKey&, uint32_t)>;

  [[nodiscard]] std::shared_ptr<const OrgRevocationState> snapshot() const { return current_.load(); }
  // Raises the floor of the pair when `floor` is above it.
  void raise_floor(const OrgId& org, const MemberKey& member, uint32_t floor);
  void subscribe_floors_raised(FloorsRaised callback);

 private:
  base::Slot<const OrgRevocationState> current_{std::make_shared<const OrgRevocationState>()};
  std::mutex mu_;  // writers and the callback list
  std::vector<FloorsRaised> callbacks_;
};

}  // namespace zav::zura
