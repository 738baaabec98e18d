// The capability fold (kind 1): one membership per (member_id, publisher),
// indexed by CapabilityIndexInner, and its queries.
//
// Query results are copies; a Borrowed candidate set refers into the index
// and is valid only while the caller holds the fold's read locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zura/fold/capability_index.h"
#include "zura/fold/fold.h"

namespace zav::zura {

namespace fold {

// The fold's query record; every condition set must hold.
struct CapabilityFilter {
  std::optional<uint64_t> member_id;
  std::vector<std::string> tags_all;
  std::vector<std::string> tags_any;
  // Each non-empty group: one of its synthetic tags.
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  std::optional<NodeState> state;
  // Composite query only; 0 is no limit.
  size_t limit = 0;
};

}  // namespace fold

// A set of entry keys, either a posting set of the index or one computed.
class CandidateKeys {
 public:
  static CandidateKeys borrowed(const PostingSet* set) {
    CandidateKeys c;
    c.borrowed_ = set;
    return c;
  }
  static CandidateKeys owned(PostingSet set) {
    CandidateKeys c;
    c.owned_ = std::move(set);
    return c;
  }
  [[nodiscard]] bool is_borrowed() const { return borrowed_ != nullptr; }
  [[nodiscard]] const PostingSet& keys() const { return borrowed_ ? *borrowed_ : owned_; }

 private:
  const PostingSet* borrowed_ = nullptr;
  PostingSet owned_;
};

struct CapabilityQuery {
  struct Composite {
    fold::CapabilityFilter filter;
  };
  struct ByMemberId {
    uint64_t member_id = 0;
  };
  struct AllTags {
    std::vector<std::string> tags;
  };
  struct AnyTags {
    std::vector<std::string> tags;
  };
  struct ByState {
    NodeState state = NodeState::Idle;
  };
  struct ByRegion {
    std::string region;
  };
  std::variant<Composite, ByMemberId, AllTags, AnyTags, ByState, ByRegion> q;
};

using CapabilityEntries = absl::flat_hash_map<CapabilityKey, FoldEntry<CapabilityMembership>>;

struct CapabilityFoldKind {
  static constexpr uint16_t kKindId = fold_wire::kCapabilityKind;
  static constexpr uint32_t kDefaultTtlSecs = 60;
  static constexpr std::string_view kStatsName = "fold:cap:";
  using Payload = CapabilityMembership;
  using Key = CapabilityKey;
  using Index = CapabilityIndexInner;
  using Query = CapabilityQuery;
  using QueryResult = std::vector<std::pair<CapabilityKey, CapabilityMembership>>;

  static Key key_of(const SignedAnnouncement<Payload>& env) { return {env.payload.member_id, env.node_id}; }
  static Index build_index() { return {}; }
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& candidate) {
    if (!current) return MergeDecision::Insert;
    return current->generation < candidate.generation ? MergeDecision::Replace : MergeDecision::Keep;
  }
  static QueryResult query(const CapabilityEntries& entries, const Index& index, const Query& q);
};

using CapabilityFold = Fold<CapabilityFoldKind>;

// The caller holds the fold's state and index read locks for the call and
// for as long as it uses the result.
[[nodiscard]] CandidateKeys resolve_candidate_keys(const CapabilityEntries& entries,
                                                   const CapabilityIndexInner& index,
                                                   const fold::CapabilityFilter& filter);
[[nodiscard]] PostingSet resolve_keys_all_tags(const CapabilityIndexInner& index,
                                               const std::vector<std::string>& tags);
[[nodiscard]] std::vector<PostingSet> build_group_unions(const CapabilityIndexInner& index,
                                                         const std::vector<std::vector<std::string>>& groups);
[[nodiscard]] CapabilityFoldKind::QueryResult composite_query(const CapabilityEntries& entries,
                                                              const CapabilityIndexInner& index,
                                                              const fold::CapabilityFilter& filter);

// The first published address among the node's entries.
[[nodiscard]] std::optional<base::SocketAddr> reflex_addr_for(const CapabilityFold& fold, uint64_t node_id);

}  // namespace zav::zura
