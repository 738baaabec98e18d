// The trigger engine over a workflow adapter.
//
// The engine handle is guarded like the others although the host is told to
// free it only after its last call: a second free, or a call racing the free,
// then meets the kept block (and -1 or 0) instead of freed memory.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ffi/codes.h"
#include "ffi/guard.h"
#include "ffi/handle.h"
#include "ffi/text.h"
#include "ffi/workflow.h"
#include "mirvan/workflow/trigger.h"
#include "zav/zav.h"

namespace zav::ffi {
namespace {

using mirvan::Action;
using mirvan::ActionKind;
using mirvan::BoundTriggers;
using mirvan::Trigger;

struct EnginePayload {
  explicit EnginePayload(mirvan::WorkflowAdapter w) : engine(std::move(w)) {}
  BoundTriggers engine;
};
using EngineHandle = Guarded<EnginePayload>;

template <class F>
int32_t on_engine(ZavTriggerEngine* h, F&& body) {
  return with_handle(guarded<EngineHandle>(h), fail_of<int32_t>(HandleKind::TriggerEngine),
                     [&](EnginePayload& p) -> int32_t { return body(p.engine); });
}

int32_t arm(ZavTriggerEngine* h, Trigger trigger, int32_t action_kind, uint64_t action_id) {
  if (h == nullptr) return code(StateCode::NullArgument);
  if (action_kind != 0 && action_kind != 1) return code(StateCode::AdapterFailed);
  return on_engine(h, [&](BoundTriggers& e) {
    e.arm(std::move(trigger), Action{static_cast<ActionKind>(action_kind), action_id});
    return code(StateCode::Ok);
  });
}

// Writes what was delivered; a null destination asks for the count alone,
// so nothing is delivered (and nothing disarmed) then.
template <class Evaluate>
int32_t evaluate(ZavTriggerEngine* h, int32_t* out_kinds, uint64_t* out_ids, size_t capacity, size_t* out_count,
                 Evaluate&& run) {
  if (h == nullptr || out_count == nullptr) return code(StateCode::NullArgument);
  const size_t room = out_kinds == nullptr || out_ids == nullptr ? 0 : capacity;
  return on_engine(h, [&](BoundTriggers& e) {
    size_t satisfied = 0;
    auto fired = run(e, room, &satisfied);
    for (size_t i = 0; i < fired.size(); ++i) {
      out_kinds[i] = static_cast<int32_t>(fired[i].kind);
      out_ids[i] = fired[i].id;
    }
    *out_count = satisfied;
    return code(StateCode::Ok);
  });
}

}  // namespace
}  // namespace zav::ffi

using namespace zav::ffi;

extern "C" {

ZAV_EXPORT int32_t zav_trigger_engine_new(ZavWorkflow* workflow, ZavTriggerEngine** out_engine) {
  return catch_all_fatal("zav_trigger_engine_new", [&]() -> int32_t {
    if (workflow == nullptr || out_engine == nullptr) return code(StateCode::NullArgument);
    auto adapter = workflow_of(workflow);
    if (!adapter) return code(StateCode::Released);
    *out_engine = opaque<ZavTriggerEngine>(EngineHandle::make(std::make_unique<EnginePayload>(std::move(*adapter))));
    return code(StateCode::Ok);
  });
}

ZAV_EXPORT void zav_trigger_engine_free(ZavTriggerEngine* engine) {
  if (engine != nullptr) (void)guarded<EngineHandle>(engine)->release();
}

ZAV_EXPORT int32_t zav_trigger_arm_after_task(ZavTriggerEngine* engine, uint64_t task, int32_t action_kind,
                                              uint64_t action_id) {
  return catch_all_fatal("zav_trigger_arm_after_task",
                         [&] { return arm(engine, Trigger::after_task(task), action_kind, action_id); });
}

ZAV_EXPORT int32_t zav_trigger_arm_after_terminal(ZavTriggerEngine* engine, uint64_t task, int32_t action_kind,
                                                  uint64_t action_id) {
  return catch_all_fatal("zav_trigger_arm_after_terminal",
                         [&] { return arm(engine, Trigger::after_terminal(task), action_kind, action_id); });
}

ZAV_EXPORT int32_t zav_trigger_arm_at_tick(ZavTriggerEngine* engine, uint64_t tick, int32_t action_kind,
                                           uint64_t action_id) {
  return catch_all_fatal("zav_trigger_arm_at_tick",
                         [&] { return arm(engine, Trigger::at_tick(tick), action_kind, action_id); });
}

ZAV_EXPORT int32_t zav_trigger_arm_if_result(ZavTriggerEngine* engine, uint64_t task, const char* key,
                                             const char* value, int32_t action_kind, uint64_t action_id) {
  return catch_all_fatal("zav_trigger_arm_if_result", [&]() -> int32_t {
    if (engine == nullptr || key == nullptr || value == nullptr) return code(StateCode::NullArgument);
    auto k = c_text(key);
    auto v = c_text(value);
    if (!k || !v) return code(StateCode::NotUtf8);
    return arm(engine, Trigger::if_result(task, std::string(*k), std::string(*v)), action_kind, action_id);
  });
}

ZAV_EXPORT int32_t zav_trigger_record_result(ZavTriggerEngine* engine, uint64_t task, const char* key,
                                             const char* value) {
  return catch_all_fatal("zav_trigger_record_result", [&]() -> int32_t {
    if (engine == nullptr || key == nullptr || value == nullptr) return code(StateCode::NullArgument);
    auto k = c_text(key);
    auto v = c_text(value);
    if (!k || !v) return code(StateCode::NotUtf8);
    return on_engine(engine, [&](BoundTriggers& e) {
      e.record_result(task, std::string(*k), std::string(*v));
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_trigger_armed_count(ZavTriggerEngine* engine, size_t* out_count) {
  return catch_all_fatal("zav_trigger_armed_count", [&]() -> int32_t {
    if (engine == nullptr || out_count == nullptr) return code(StateCode::NullArgument);
    return on_engine(engine, [&](BoundTriggers& e) {
      *out_count = static_cast<size_t>(e.armed_count());
      return code(StateCode::Ok);
    });
  });
}

ZAV_EXPORT int32_t zav_trigger_on_task_change(ZavTriggerEngine* engine, uint64_t task, uint64_t tick,
                                              int32_t* out_kinds, uint64_t* out_ids, size_t capacity,
                                              size_t* out_count) {
  return catch_all_fatal("zav_trigger_on_task_change", [&] {
    return evaluate(engine, out_kinds, out_ids, capacity, out_count, [&](BoundTriggers& e, size_t room, size_t* n) {
      return e.on_task_change(task, tick, room, n);
    });
  });
}

ZAV_EXPORT int32_t zav_trigger_on_tick(ZavTriggerEngine* engine, uint64_t now, int32_t* out_kinds, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count) {
  return catch_all_fatal("zav_trigger_on_tick", [&] {
    return evaluate(engine, out_kinds, out_ids, capacity, out_count,
                    [&](BoundTriggers& e, size_t room, size_t* n) { return e.on_tick(now, room, n); });
  });
}

}  // extern "C"
