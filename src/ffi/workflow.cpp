// The workflow fold: adapter lifecycle, transitions, queries, shard groups.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/shard_group.h"
#include "ffi/store.h"
#include "ffi/workflow.h"
#include "mirvan/workflow/adapter.h"
#include "mirvan/workflow/shard.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

using mirvan::WorkflowAdapter;
using mirvan::WorkflowStatus;
using Exports = AdapterExports<WorkflowAdapter>;

template <class F>
int32_t on_workflow(ZavWorkflow* h, F&& body) {
  return on_adapter<WorkflowAdapter>(h, std::forward<F>(body));
}

int32_t command(ZavWorkflow* h, uint64_t* out_seq,
                base::Result<uint64_t, mirvan::MirvanAdapterError> (*op)(const WorkflowAdapter&, uint64_t),
                uint64_t id) {
  if (h == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
  return on_workflow(h, [&](const WorkflowAdapter& a) { return command_out(op(a, id), out_seq); });
}

template <WorkflowStatus S>
base::Result<uint64_t, mirvan::MirvanAdapterError> to_status(const WorkflowAdapter& a, uint64_t id) {
  return a.transition(id, S);
}

// Copies the first `capacity` of `ids` to `dest` (when given).
void copy_ids(const std::vector<uint64_t>& ids, uint64_t* dest, size_t capacity) {
  if (dest != nullptr && !ids.empty()) std::memcpy(dest, ids.data(), std::min(ids.size(), capacity) * sizeof(uint64_t));
}

mirvan::ShardGroup group_of(const ShardGroupData& g) { return {g.parent, g.shards, g.reduce}; }

template <class F>
int32_t on_group(ZavShardGroup* g, F&& body) {
  return with_handle(guarded<ShardGroupHandle>(g), fail_of<int32_t>(HandleKind::ShardGroup),
                     [&](ShardGroupData& d) -> int32_t { return body(group_of(d)); });
}

}  // namespace

std::optional<WorkflowAdapter> workflow_of(ZavWorkflow* h) {
  std::optional<WorkflowAdapter> out;
  (void)on_workflow(h, [&](const WorkflowAdapter& a) {
    out = a;
    return 0;
  });
  return out;
}

}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_workflow_adapter_open(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                             ZavWorkflow** out_handle) {
  return catch_all_fatal("zav_workflow_adapter_open",
                         [&] { return Exports::open(pelox, origin_hash, persistent, out_handle); });
}

ZAV_EXPORT int32_t zav_workflow_open_from_snapshot(ZavPelox* pelox, uint64_t origin_hash, int32_t persistent,
                                                   const uint8_t* state, size_t state_len, uint64_t last_seq,
                                                   int32_t has_last_seq, ZavWorkflow** out_handle) {
  return catch_all_fatal("zav_workflow_open_from_snapshot", [&]() -> int32_t {
    if (pelox == nullptr || out_handle == nullptr || (state == nullptr && state_len > 0))
      return code(StateCode::NullArgument);
    return on_manager(pelox, [&](const std::shared_ptr<zav::pelox::Pelox>& core) -> int32_t {
      zav::pelox::PeloxFileConfig config;
      config.persistent = persistent != 0;
      std::vector<uint8_t> bytes(state, state + state_len);
      std::optional<uint64_t> last = has_last_seq != 0 ? std::optional<uint64_t>(last_seq) : std::nullopt;
      auto opened = state_block_on(
          WorkflowAdapter::open_from_snapshot_with_config(core, origin_hash, std::move(bytes), last, std::move(config)));
      if (!opened || !*opened) return kAdapterFailed;
      *out_handle = Exports::wrap<ZavWorkflow>(std::move(**opened));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_snapshot(ZavWorkflow* handle, uint8_t* dest, size_t capacity, size_t* out_len,
                                         uint64_t* out_last_seq, int32_t* out_has_last_seq) {
  return catch_all_fatal("zav_workflow_snapshot", [&]() -> int32_t {
    if (handle == nullptr || out_len == nullptr || out_last_seq == nullptr || out_has_last_seq == nullptr)
      return code(StateCode::NullArgument);
    return on_workflow(handle, [&](const WorkflowAdapter& a) {
      auto snap = a.snapshot();
      *out_len = snap.state_bytes.size();
      *out_last_seq = snap.last_seq.value_or(0);
      *out_has_last_seq = snap.last_seq ? 1 : 0;
      if (dest != nullptr && !snap.state_bytes.empty())
        std::memcpy(dest, snap.state_bytes.data(), std::min(snap.state_bytes.size(), capacity));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT void zav_workflow_adapter_free(ZavWorkflow* handle) { Exports::free(handle); }

ZAV_EXPORT int32_t zav_workflow_submit(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_submit", [&] {
    return command(h, out_seq, [](const WorkflowAdapter& a, uint64_t i) { return a.submit(i); }, id);
  });
}
ZAV_EXPORT int32_t zav_workflow_start(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_start", [&] { return command(h, out_seq, &to_status<WorkflowStatus::Running>, id); });
}
ZAV_EXPORT int32_t zav_workflow_wait(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_wait", [&] { return command(h, out_seq, &to_status<WorkflowStatus::Waiting>, id); });
}
ZAV_EXPORT int32_t zav_workflow_block(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_block", [&] { return command(h, out_seq, &to_status<WorkflowStatus::Blocked>, id); });
}
ZAV_EXPORT int32_t zav_workflow_complete(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_complete", [&] { return command(h, out_seq, &to_status<WorkflowStatus::Done>, id); });
}
ZAV_EXPORT int32_t zav_workflow_fail(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_fail", [&] { return command(h, out_seq, &to_status<WorkflowStatus::Failed>, id); });
}
ZAV_EXPORT int32_t zav_workflow_advance(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_advance", [&] {
    return command(h, out_seq, [](const WorkflowAdapter& a, uint64_t i) { return a.advance(i); }, id);
  });
}
ZAV_EXPORT int32_t zav_workflow_retry(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_retry", [&] {
    return command(h, out_seq, [](const WorkflowAdapter& a, uint64_t i) { return a.retry(i); }, id);
  });
}
ZAV_EXPORT int32_t zav_workflow_delete(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_delete", [&] {
    return command(h, out_seq, [](const WorkflowAdapter& a, uint64_t i) { return a.delete_(i); }, id);
  });
}
ZAV_EXPORT int32_t zav_workflow_request_cancel(ZavWorkflow* h, uint64_t id, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_request_cancel", [&] {
    return command(h, out_seq, [](const WorkflowAdapter& a, uint64_t i) { return a.request_cancel(i); }, id);
  });
}

ZAV_EXPORT int32_t zav_workflow_link(ZavWorkflow* h, uint64_t parent, uint64_t child, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_link", [&]() -> int32_t {
    if (h == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) { return command_out(a.link(parent, child), out_seq); });
  });
}

ZAV_EXPORT int32_t zav_workflow_get(ZavWorkflow* h, uint64_t id, int32_t* out_found, uint32_t* out_step,
                                    int32_t* out_status, uint32_t* out_attempts) {
  return catch_all_fatal("zav_workflow_get", [&]() -> int32_t {
    if (h == nullptr || out_found == nullptr || out_step == nullptr || out_status == nullptr || out_attempts == nullptr)
      return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      auto t = a.get(id);
      *out_found = t ? 1 : 0;
      if (t) {
        *out_step = t->step;
        *out_status = static_cast<int32_t>(t->status);
        *out_attempts = t->attempts;
      }
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_is_cancel_requested(ZavWorkflow* h, uint64_t id, int32_t* out_flag) {
  return catch_all_fatal("zav_workflow_is_cancel_requested", [&]() -> int32_t {
    if (h == nullptr || out_flag == nullptr) return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      *out_flag = a.is_cancel_requested(id) ? 1 : 0;
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_status_counts(ZavWorkflow* h, uint64_t* out_counts) {
  return catch_all_fatal("zav_workflow_status_counts", [&]() -> int32_t {
    if (h == nullptr || out_counts == nullptr) return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      auto c = a.status_counts();
      const uint64_t all[] = {c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed};
      std::memcpy(out_counts, all, sizeof all);
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_subtree(ZavWorkflow* h, uint64_t id, uint64_t* dest, size_t capacity,
                                        size_t* out_count) {
  return catch_all_fatal("zav_workflow_subtree", [&]() -> int32_t {
    if (h == nullptr || out_count == nullptr) return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      auto ids = a.subtree(id);
      *out_count = ids.size();
      copy_ids(ids, dest, capacity);
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_fan_out(ZavWorkflow* h, ZavShardGroup* group, uint64_t* out_seq) {
  return catch_all_fatal("zav_workflow_fan_out", [&]() -> int32_t {
    if (h == nullptr || group == nullptr || out_seq == nullptr) return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      return on_group(group, [&](const zav::mirvan::ShardGroup& g) { return command_out(fan_out(a, g), out_seq); });
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_try_join(ZavWorkflow* h, ZavShardGroup* group, int32_t* out_kind, uint64_t* out_seq,
                                         uint64_t* failed, size_t failed_capacity, size_t* out_failed_count) {
  return catch_all_fatal("zav_workflow_try_join", [&]() -> int32_t {
    if (h == nullptr || group == nullptr || out_kind == nullptr || out_seq == nullptr || out_failed_count == nullptr)
      return code(StateCode::NullArgument);
    return on_workflow(h, [&](const WorkflowAdapter& a) {
      return on_group(group, [&](const zav::mirvan::ShardGroup& g) -> int32_t {
        auto r = try_join_with(a, g);
        if (!r) return kAdapterFailed;
        *out_seq = 0;
        *out_failed_count = 0;
        *out_kind = static_cast<int32_t>(r->kind);
        if (r->kind == zav::mirvan::JoinResult::Kind::Submitted) *out_seq = r->seq;
        if (r->kind == zav::mirvan::JoinResult::Kind::Failed) {
          *out_failed_count = r->failed.size();
          copy_ids(r->failed, failed, failed_capacity);
        }
        return code(StateCode::Ok);
      });
    });
  });
}

ZAV_EXPORT int32_t zav_workflow_wait_for_seq(ZavWorkflow* h, uint64_t seq, uint32_t timeout_ms) {
  return catch_all_fatal("zav_workflow_wait_for_seq", [&] { return Exports::wait_seq(h, seq, timeout_ms); });
}

}  // extern "C"
