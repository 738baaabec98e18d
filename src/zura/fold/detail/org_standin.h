// Stand-in for the org trust layer until it lands: an immutable snapshot of
// revocation floors, and a store that swaps snapshots atomically and tells
// subscribers when a floor rises.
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
#include "zura/identity/org_membership_cert.h"

namespace zav::zura {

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
