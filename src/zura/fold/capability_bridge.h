// From capability announcements to the capability fold, and from the fold
// back to what the node asks of it: owner-certificate checks and
// retraction, set synthesis with its cache, node lookup and call admission.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/fold/capability_fold.h"
#include "zura/org/revocation.h"

namespace zav::zura {

// Longest accepted certificate window.
inline constexpr uint64_t kMaxCertWindowSecs = 63'072'000;

enum class ProjectionErrorKind : uint8_t {
  // "announcement node_id {} does not match its entity node_id {}"
  NodeIdMismatch,
};

struct ProjectionError {
  ProjectionErrorKind kind = ProjectionErrorKind::NodeIdMismatch;
  uint64_t announced = 0;
  uint64_t derived = 0;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ProjectionError&, const ProjectionError&) = default;
};

// Absent on any failed condition. Reads the wall clock.
[[nodiscard]] std::optional<ProjectedOwner> verify_announced_owner_cert(const CapabilityAnnouncement& ann,
                                                                        bool signature_verified,
                                                                        const org::OrgRevocationState* revocation);

// The kind-1 envelope of an announcement, with a placeholder signature (it
// is applied locally only). Refuses an announcement whose node_id is not
// the one of its entity key, so no caller can plant entries under another
// node's id.
[[nodiscard]] base::Result<CapabilityEnvelope, ProjectionError> translate_announcement(
    const CapabilityAnnouncement& ann, std::optional<ProjectedOwner> owner);
// The same mapping, without an owner, for an announcement that never left
// this process and is planted under whatever node_id it names: the mesh
// binding's synthetic peers, a testing aid. Never for anything received.
[[nodiscard]] CapabilityEnvelope synthetic_announcement_envelope(const CapabilityAnnouncement& ann);

// The membership's hardware summary from the set's hardware view.
[[nodiscard]] std::optional<HardwareSummary> hardware_summary_of(const CapabilitySet& set);

void recheck_projected_owner_floor(CapabilityFold& fold, const org::OrgRevocationState* revocation,
                                   const EntityId& entity, const ProjectedOwner& owner);

// Clears `owner` on the member's entries under `org` below `floor`; emits
// one audit event and bumps the change counter when any was cleared.
size_t retract_floored_ownership(CapabilityFold& fold, const org::OrgId& org, const EntityId& member,
                                 uint32_t floor);

// The projecting callers' sequence: owner check against a snapshot,
// translate, apply, re-check against a fresh snapshot.
[[nodiscard]] base::Result<ApplyOutcome, ProjectionError> project_announcement(
    CapabilityFold& fold, const CapabilityAnnouncement& ann, bool signature_verified,
    const org::OrgRevocationStore* store);

// The union of a node's entries' parsed tags and metadata; absent when the
// fold has no entry of the node. The caller holds the state read lock.
[[nodiscard]] std::optional<CapabilitySet> synthesize_capability_set_in_state(const FoldState<CapabilityFoldKind>& state,
                                                                              uint64_t node_id);
[[nodiscard]] std::optional<CapabilitySet> synthesize_capability_set_if_known(const CapabilityFold& fold,
                                                                              uint64_t node_id);

// Recently synthesized sets, stamped with the fold's change counter, so any
// fold change makes every cached set stale. Safe for concurrent use.
class CapabilitySetCache {
 public:
  static constexpr size_t kCapacity = 256;
  [[nodiscard]] static std::unique_ptr<CapabilitySetCache> with_capacity() {
    return std::unique_ptr<CapabilitySetCache>(new CapabilitySetCache());
  }
  [[nodiscard]] std::shared_ptr<const CapabilitySet> get_or_synthesize(const CapabilityFold& fold, uint64_t node_id);
  [[nodiscard]] size_t len() const;

 private:
  struct Stamped {
    std::shared_ptr<const CapabilitySet> set;
    uint64_t stamp = 0;
  };
  CapabilitySetCache() : lru_(kCapacity) {}
  mutable std::mutex mu_;
  base::Lru<uint64_t, Stamped> lru_;
};

// The fold query for a capability-set filter: tags literally, models and
// tools each as one group, GPU presence and vendor as groups.
[[nodiscard]] fold::CapabilityFilter translate_filter(const CapabilityFilter& filter);
// Node ids ascending, once each.
[[nodiscard]] std::vector<uint64_t> find_nodes_matching(const CapabilityFold& fold, const CapabilityFilter& filter);
[[nodiscard]] bool has_local_capability(const CapabilityFold& fold, uint64_t node_id, std::string_view tag);
// One answer per target: whether its announced allow-lists admit `caller`
// for `service_tag`. A caller-side judgement, not access control.
[[nodiscard]] std::vector<bool> may_execute_batch(const CapabilityFold& fold, const std::vector<uint64_t>& targets,
                                                  std::string_view service_tag, uint64_t caller);

}  // namespace zav::zura
