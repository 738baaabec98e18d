// Signed subnet control facts, the store of the newest descriptive fact per
// subnet, and the one door through which a node applies a fact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sharded_map.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

struct SubnetAuthorityConfig;
class SubnetContextStore;

enum class ControlFactKind : uint8_t {
  Descriptor = 1,
  GatewayAdvertisement = 2,
  ExportPolicy = 3,
  RevocationFloor = 4,
};
// "descriptor", "gateway_advertisement", "export_policy", "revocation_floor".
[[nodiscard]] std::string_view control_fact_kind_text(ControlFactKind kind) noexcept;

using ControlFactKey = FloorKey;  // (authority, topology epoch, subnet)

struct ControlFactHead {
  SubnetKey authority{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  SubnetKey issuer{};
  [[nodiscard]] ControlFactKey key() const { return {authority, topology_epoch, subnet}; }
  friend bool operator==(const ControlFactHead&, const ControlFactHead&) = default;
};

// The decoded descriptive facts: plain values, every field kept (the
// signature included), none interpreted beyond what storing needs.
struct SubnetDescriptor {
  ControlFactHead head;
  uint64_t sequence = 0;
  uint64_t extra = 0;
  std::array<uint8_t, 64> signature{};
  friend bool operator==(const SubnetDescriptor&, const SubnetDescriptor&) = default;
};
struct GatewayAdvertisement {
  ControlFactHead head;
  SubnetKey advertised_key{};
  uint64_t extra = 0;
  uint64_t sequence = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  std::array<uint8_t, 64> signature{};
  friend bool operator==(const GatewayAdvertisement&, const GatewayAdvertisement&) = default;
};
struct SubnetExportPolicy {
  ControlFactHead head;
  std::vector<uint64_t> entries;
  uint64_t sequence = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  std::array<uint8_t, 64> signature{};
  friend bool operator==(const SubnetExportPolicy&, const SubnetExportPolicy&) = default;
};

// The newest accepted descriptive fact per (authority, topology epoch,
// subnet), by sequence. Only grows. Safe for concurrent use: each
// compare-and-replace runs under its key's shard lock.
class SubnetControlStore {
 public:
  SubnetControlStore() = default;
  SubnetControlStore(const SubnetControlStore&) = delete;
  SubnetControlStore& operator=(const SubnetControlStore&) = delete;

  // Inserts when absent or replaces when `fact.sequence` is greater; true
  // when stored. An equal sequence is not replaced.
  template <class Fact>
  static bool apply_monotonic(base::ShardedMap<ControlFactKey, Fact>& map,
                              const ControlFactKey& key, const Fact& fact) {
    return map.compute(key, [&](std::optional<Fact>& slot) {
      if (slot && fact.sequence <= slot->sequence) return false;
      slot = fact;
      return true;
    });
  }
  bool apply(const SubnetDescriptor& f) { return apply_monotonic(descriptors_, f.head.key(), f); }
  bool apply(const GatewayAdvertisement& f) { return apply_monotonic(gateway_ads_, f.head.key(), f); }
  bool apply(const SubnetExportPolicy& f) { return apply_monotonic(export_policies_, f.head.key(), f); }

  [[nodiscard]] std::optional<SubnetDescriptor> descriptor(const ControlFactKey& k) const {
    return descriptors_.get(k);
  }
  [[nodiscard]] std::optional<GatewayAdvertisement> gateway_advertisement(
      const ControlFactKey& k) const {
    return gateway_ads_.get(k);
  }
  [[nodiscard]] std::optional<SubnetExportPolicy> export_policy(const ControlFactKey& k) const {
    return export_policies_.get(k);
  }

 private:
  base::ShardedMap<ControlFactKey, SubnetDescriptor> descriptors_;
  base::ShardedMap<ControlFactKey, GatewayAdvertisement> gateway_ads_;
  base::ShardedMap<ControlFactKey, SubnetExportPolicy> export_policies_;
};

struct ControlFactOutcome {
  ControlFactKind kind{};
  // False for an authentic fact that changed nothing (older, equal, or a
  // floor that did not rise).
  bool applied = false;
  friend bool operator==(const ControlFactOutcome&, const ControlFactOutcome&) = default;
};

// Checks form, window order, authority, issuer, signature and (for kinds 2
// and 3) the clock, in that order, then stores the fact or raises the
// floor. A floor that rises moves the authority's auth epoch on and evicts
// the session contexts verified under an older epoch. A refused fact
// changes nothing. Reads the wall clock.
[[nodiscard]] base::Result<ControlFactOutcome, SubnetAuthError> apply_subnet_control_fact_with(
    std::span<const uint8_t> fact, std::span<const SubnetAuthorityConfig> authorities,
    SubnetControlStore& store, SubnetFloorRegistry& floors, SubnetContextStore& contexts);

}  // namespace zav::zura
