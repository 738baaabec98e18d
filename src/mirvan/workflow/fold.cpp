#include "mirvan/workflow/fold.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "mirvan/event_meta.h"

namespace zav::mirvan {

namespace {

constexpr std::array<std::string_view, kWorkflowStatusCount> kStatusNames{"submitted", "running", "waiting",
                                                                          "blocked",   "done",    "failed"};

using base::CompactError;
using base::compact::Reader;
template <class T>
using R = base::Result<T, CompactError>;

pelox::PeloxError undecodable(const CompactError& e) { return pelox::PeloxError::decode(e.to_string()); }

R<WorkflowStatus> read_status(Reader& r) {
  auto v = r.u32();
  if (!v) return base::fail(v.error());
  if (*v >= kWorkflowStatusCount) return base::fail(CompactError{base::CompactErrorKind::InvalidValue});
  return static_cast<WorkflowStatus>(*v);
}

constexpr uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

void remove_subtree(WorkflowState& s, uint64_t id) {
  const std::vector<uint64_t> doomed = s.subtree(id);
  if (auto p = s.parent_of.find(id); p != s.parent_of.end()) {
    if (auto list = s.children.find(p->second); list != s.children.end()) {
      std::erase(list->second, id);
    }
  }
  for (uint64_t d : doomed) {
    s.tasks.erase(d);
    s.cancel_requested.erase(d);
    s.children.erase(d);
    s.parent_of.erase(d);
  }
}

}  // namespace

std::string_view to_string(WorkflowStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

std::optional<WorkflowStatus> parse_workflow_status(std::string_view text) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<WorkflowStatus>(i);
  }
  return std::nullopt;
}

std::vector<uint64_t> WorkflowState::subtree(uint64_t id) const {
  std::vector<uint64_t> out{id};
  absl::flat_hash_set<uint64_t> seen;
  std::deque<uint64_t> queue;
  auto enqueue_children = [&](uint64_t parent) {
    if (auto it = children.find(parent); it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  };
  enqueue_children(id);
  while (!queue.empty()) {
    const uint64_t next = queue.front();
    queue.pop_front();
    if (!seen.insert(next).second) continue;
    out.push_back(next);
    enqueue_children(next);
  }
  return out;
}

WorkflowStatusCounts WorkflowState::status_counts() const {
  WorkflowStatusCounts c;
  for (const auto& [id, t] : tasks) {
    switch (t.status) {
      case WorkflowStatus::Submitted: ++c.submitted; break;
      case WorkflowStatus::Running: ++c.running; break;
      case WorkflowStatus::Waiting: ++c.waiting; break;
      case WorkflowStatus::Blocked: ++c.blocked; break;
      case WorkflowStatus::Done: ++c.done; break;
      case WorkflowStatus::Failed: ++c.failed; break;
    }
  }
  return c;
}

base::Result<void, pelox::PeloxError> WorkflowFold::apply(const pelox::PeloxEvent& event, WorkflowState& s) {
  auto meta = check_event("workflow", event);
  if (!meta) return base::fail(std::move(meta.error()));
  const uint8_t code = meta->dispatch;
  if (code < workflow_code::kSubmit || code > workflow_code::kLink) return {};
  Reader r(event.payload.span().subspan(kEventMetaSize));
  auto id = r.u64();
  if (!id) return base::fail(undecodable(id.error()));
  auto record = s.tasks.find(*id);
  const bool known = record != s.tasks.end();
  switch (code) {
    case workflow_code::kSubmit:
      s.tasks.insert_or_assign(*id, TaskState{});
      s.cancel_requested.erase(*id);
      break;
    case workflow_code::kTransition: {
      auto status = read_status(r);
      if (!status) return base::fail(undecodable(status.error()));
      if (known && !is_terminal(record->second.status)) record->second.status = *status;
      break;
    }
    case workflow_code::kAdvance:
      if (known) {
        record->second.step = saturating_inc(record->second.step);
        record->second.attempts = 0;
      }
      break;
    case workflow_code::kRetry:
      if (known && record->second.status != WorkflowStatus::Done) {
        record->second.attempts = saturating_inc(record->second.attempts);
        record->second.status = WorkflowStatus::Running;
      }
      break;
    case workflow_code::kDelete:
      remove_subtree(s, *id);
      break;
    case workflow_code::kRequestCancel:
      s.cancel_requested.insert(*id);
      break;
    case workflow_code::kLink: {
      auto child = r.u64();
      if (!child) return base::fail(undecodable(child.error()));
      auto& list = s.children[*id];
      if (std::find(list.begin(), list.end(), *child) == list.end()) list.push_back(*child);
      s.parent_of.insert_or_assign(*child, *id);
      break;
    }
    default:
      break;
  }
  return {};
}

void encode_workflow_state(base::compact::Writer& w, const WorkflowState& s) {
  w.usize(s.tasks.size());
  for (const auto& [id, t] : s.tasks) {
    w.u64(id);
    w.u32(t.step);
    w.u8(static_cast<uint8_t>(t.status));
    w.u32(t.attempts);
  }
  w.usize(s.cancel_requested.size());
  for (uint64_t id : s.cancel_requested) w.u64(id);
  w.usize(s.children.size());
  for (const auto& [parent, list] : s.children) {
    w.u64(parent);
    w.seq(list, &base::compact::Writer::u64);
  }
  w.usize(s.parent_of.size());
  for (const auto& [child, parent] : s.parent_of) {
    w.u64(child);
    w.u64(parent);
  }
}

base::Result<WorkflowState, CompactError> decode_workflow_state(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  WorkflowState s;
  auto tasks = r.seq_each([&s](Reader& in, size_t) -> R<void> {
    auto id = in.u64();
    if (!id) return base::fail(id.error());
    auto step = in.u32();
    if (!step) return base::fail(step.error());
    auto status = read_status(in);
    if (!status) return base::fail(status.error());
    auto attempts = in.u32();
    if (!attempts) return base::fail(attempts.error());
    s.tasks.insert_or_assign(*id, TaskState{*step, *status, *attempts});
    return {};
  });
  if (!tasks) return base::fail(tasks.error());
  auto cancels = r.seq_each([&s](Reader& in, size_t) -> R<void> {
    auto id = in.u64();
    if (!id) return base::fail(id.error());
    s.cancel_requested.insert(*id);
    return {};
  });
  if (!cancels) return base::fail(cancels.error());
  auto children = r.seq_each([&s](Reader& in, size_t) -> R<void> {
    auto parent = in.u64();
    if (!parent) return base::fail(parent.error());
    auto list = in.seq(&Reader::u64);
    if (!list) return base::fail(list.error());
    s.children.insert_or_assign(*parent, std::move(*list));
    return {};
  });
  if (!children) return base::fail(children.error());
  auto parents = r.seq_each([&s](Reader& in, size_t) -> R<void> {
    auto child = in.u64();
    if (!child) return base::fail(child.error());
    auto parent = in.u64();
    if (!parent) return base::fail(parent.error());
    s.parent_of.insert_or_assign(*child, *parent);
    return {};
  });
  if (!parents) return base::fail(parents.error());
  return s;
}

}  // namespace zav::mirvan
