#include "mirvan/workflow/shard.h"

namespace zav::mirvan {

std::string_view to_string(JoinResult::Kind kind) {
  switch (kind) {
    case JoinResult::Kind::Submitted: return "submitted";
    case JoinResult::Kind::AlreadySubmitted: return "already_submitted";
    case JoinResult::Kind::Pending: return "pending";
    case JoinResult::Kind::Failed: return "failed";
  }
  return "pending";
}

namespace {

// Submits `id`, then links it under the parent when there is one.
base::Result<uint64_t, MirvanAdapterError> submit_member(const WorkflowAdapter& a, const ShardGroup& g, uint64_t id) {
  auto seq = a.submit(id);
  if (!seq || !g.parent) return seq;
  return a.link(*g.parent, id);
}

}  // namespace

base::Result<uint64_t, MirvanAdapterError> fan_out(const WorkflowAdapter& adapter, const ShardGroup& group) {
  uint64_t last = 0;
  for (uint64_t shard : group.shards) {
    auto seq = submit_member(adapter, group, shard);
    if (!seq) return seq;
    last = *seq;
  }
  return last;
}

base::Result<JoinResult, MirvanAdapterError> try_join_with(const WorkflowAdapter& adapter, const ShardGroup& group) {
  struct Seen {
    bool reduce_known = false;
    bool all_done = true;
    std::vector<uint64_t> failed;
  };
  const Seen seen = adapter.read([&group](const WorkflowState& s) {
    Seen out;
    out.reduce_known = s.tasks.contains(group.reduce);
    for (uint64_t shard : group.shards) {
      auto it = s.tasks.find(shard);
      if (it == s.tasks.end()) {
        out.all_done = false;
        continue;
      }
      if (it->second.status == WorkflowStatus::Failed) out.failed.push_back(shard);
      if (it->second.status != WorkflowStatus::Done) out.all_done = false;
    }
    return out;
  });
  if (seen.reduce_known) return JoinResult{JoinResult::Kind::AlreadySubmitted, 0, {}};
  if (!seen.failed.empty()) return JoinResult{JoinResult::Kind::Failed, 0, seen.failed};
  if (!seen.all_done) return JoinResult{JoinResult::Kind::Pending, 0, {}};
  auto seq = submit_member(adapter, group, group.reduce);
  if (!seq) return base::fail(std::move(seq.error()));
  return JoinResult{JoinResult::Kind::Submitted, *seq, {}};
}

}  // namespace zav::mirvan
