#include "mirvan/workflow/adapter.h"

#include "mirvan/detail/model.h"
#include "mirvan/workflow/fold.h"

namespace zav::mirvan {

namespace {

// Room for the header and any of the seven bodies.
constexpr size_t kCommandCapacity = 88;

}  // namespace

rt::Task<base::Result<WorkflowAdapter, MirvanAdapterError>> WorkflowAdapter::open_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model<WorkflowState, WorkflowFold>(std::move(pelox), kWorkflowChannel, origin_hash,
                                                                    std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return WorkflowAdapter(std::move(*a));
}

rt::Task<base::Result<WorkflowAdapter, MirvanAdapterError>> WorkflowAdapter::open_from_snapshot_with_config(
    std::shared_ptr<pelox::Pelox> pelox, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, pelox::PeloxFileConfig file_config) {
  auto a = co_await detail::open_model_from_snapshot<WorkflowState, WorkflowFold>(
      std::move(pelox), kWorkflowChannel, "workflow", &decode_workflow_state, origin_hash, std::move(state_bytes),
      last_seq, std::move(file_config));
  if (!a) co_return base::fail(std::move(a.error()));
  co_return WorkflowAdapter(std::move(*a));
}

namespace {

base::Result<uint64_t, MirvanAdapterError> id_command(const MirvanAdapter<WorkflowState>& a, uint8_t code,
                                                      uint64_t id) {
  return a.append_command(code, kCommandCapacity, [id](base::compact::Writer& w) { w.u64(id); });
}

}  // namespace

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::submit(uint64_t id) const {
  return id_command(adapter_, workflow_code::kSubmit, id);
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::transition(uint64_t id, WorkflowStatus status) const {
  return adapter_.append_command(workflow_code::kTransition, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(id);
    w.enum_index(static_cast<uint32_t>(status));
  });
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::advance(uint64_t id) const {
  return id_command(adapter_, workflow_code::kAdvance, id);
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::retry(uint64_t id) const {
  return id_command(adapter_, workflow_code::kRetry, id);
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::delete_(uint64_t id) const {
  return id_command(adapter_, workflow_code::kDelete, id);
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::request_cancel(uint64_t id) const {
  return id_command(adapter_, workflow_code::kRequestCancel, id);
}

base::Result<uint64_t, MirvanAdapterError> WorkflowAdapter::link(uint64_t parent, uint64_t child) const {
  return adapter_.append_command(workflow_code::kLink, kCommandCapacity, [&](base::compact::Writer& w) {
    w.u64(parent);
    w.u64(child);
  });
}

std::optional<TaskState> WorkflowAdapter::get(uint64_t id) const {
  return read([id](const WorkflowState& s) -> std::optional<TaskState> {
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return std::nullopt;
    return it->second;
  });
}

bool WorkflowAdapter::is_cancel_requested(uint64_t id) const {
  return read([id](const WorkflowState& s) { return s.cancel_requested.contains(id); });
}

WorkflowStatusCounts WorkflowAdapter::status_counts() const {
  return read([](const WorkflowState& s) { return s.status_counts(); });
}

std::vector<uint64_t> WorkflowAdapter::subtree(uint64_t id) const {
  return read([id](const WorkflowState& s) { return s.subtree(id); });
}

ModelSnapshot WorkflowAdapter::snapshot() const { return detail::take_snapshot(adapter_, &encode_workflow_state); }

}  // namespace zav::mirvan
