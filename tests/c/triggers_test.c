/* The trigger engine from C: each arm kind fires, the bounded output keeps
 * what it could not deliver, and the freed engine. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

static uint64_t seq;

static void settle(ZavWorkflow* w) { CHECK_EQ(zav_workflow_wait_for_seq(w, seq, 0), 0); }

static size_t armed(ZavTriggerEngine* e) {
  size_t n = 999;
  CHECK_EQ(zav_trigger_armed_count(e, &n), 0);
  return n;
}

static size_t change(ZavTriggerEngine* e, uint64_t task, int32_t* kinds, uint64_t* ids, size_t cap) {
  size_t n = 999;
  CHECK_EQ(zav_trigger_on_task_change(e, task, 0, kinds, ids, cap, &n), 0);
  return n;
}

static void arm_kinds(ZavWorkflow* w, ZavTriggerEngine* e) {
  int32_t kinds[4];
  uint64_t ids[4];
  size_t n = 0;
  CHECK_EQ(change(e, 7, kinds, ids, 4), 0);
  CHECK_EQ(zav_trigger_arm_after_task(e, 7, 0, 70), 0);
  CHECK_EQ(zav_trigger_arm_after_task(e, 7, 2, 70), -101);
  CHECK_EQ(zav_trigger_arm_after_task(NULL, 7, 2, 70), -1);
  CHECK_EQ(armed(e), 1);
  /* Not folded yet (or not done): nothing fires, the trigger stays. */
  CHECK_EQ(zav_workflow_submit(w, 7, &seq), 0);
  settle(w);
  CHECK_EQ(change(e, 7, kinds, ids, 4), 0);
  CHECK_EQ(armed(e), 1);
  CHECK_EQ(zav_workflow_complete(w, 7, &seq), 0);
  settle(w);
  CHECK_EQ(change(e, 7, kinds, ids, 4), 1);
  CHECK(kinds[0] == 0 && ids[0] == 70);
  CHECK_EQ(change(e, 7, kinds, ids, 4), 0);
  CHECK_EQ(armed(e), 0);

  /* A failed task: after-task is dropped, after-terminal fires. */
  CHECK_EQ(zav_trigger_arm_after_task(e, 8, 0, 80), 0);
  CHECK_EQ(zav_trigger_arm_after_terminal(e, 8, 1, 81), 0);
  CHECK_EQ(zav_workflow_submit(w, 8, &seq), 0);
  CHECK_EQ(zav_workflow_fail(w, 8, &seq), 0);
  settle(w);
  CHECK_EQ(change(e, 8, kinds, ids, 4), 1);
  CHECK(kinds[0] == 1 && ids[0] == 81);
  CHECK_EQ(armed(e), 0);

  /* If-result: the value recorded before the evaluation that sees the task
   * done; a different value discards. */
  CHECK_EQ(zav_trigger_arm_if_result(e, 9, "verdict", "ok", 0, 90), 0);
  CHECK_EQ(zav_trigger_arm_if_result(e, 9, "verdict", "bad", 0, 91), 0);
  CHECK_EQ(zav_trigger_arm_if_result(e, 9, "\xff", "ok", 0, 90), -2);
  CHECK_EQ(zav_trigger_arm_if_result(e, 9, NULL, "ok", 0, 90), -1);
  CHECK_EQ(zav_trigger_record_result(e, 9, "verdict", "ok"), 0);
  CHECK_EQ(zav_trigger_record_result(e, 9, "verdict", "\xff"), -2);
  CHECK_EQ(zav_workflow_submit(w, 9, &seq), 0);
  CHECK_EQ(zav_workflow_complete(w, 9, &seq), 0);
  settle(w);
  CHECK_EQ(change(e, 9, kinds, ids, 4), 1);
  CHECK(ids[0] == 90);
  CHECK_EQ(armed(e), 0);

  /* Ticks: in tick order, each once. */
  CHECK_EQ(zav_trigger_arm_at_tick(e, 100, 0, 100), 0);
  CHECK_EQ(zav_trigger_arm_at_tick(e, 50, 1, 50), 0);
  CHECK_EQ(zav_trigger_on_tick(e, 75, kinds, ids, 4, &n), 0);
  CHECK(n == 1 && ids[0] == 50 && kinds[0] == 1);
  CHECK_EQ(zav_trigger_on_tick(e, 100, kinds, ids, 4, &n), 0);
  CHECK(n == 1 && ids[0] == 100);
  CHECK_EQ(zav_trigger_on_tick(e, 1000, kinds, ids, 4, &n), 0);
  CHECK_EQ(n, 0);
}

/* Three actions due and room for two: two written, three reported, the
 * third still armed and first at the next call; NULL arrays disarm nothing. */
static void bounded_output(ZavWorkflow* w, ZavTriggerEngine* e) {
  int32_t kinds[3] = {-1, -1, -1};
  uint64_t ids[3] = {0, 0, 0};
  size_t n = 0;
  int i;
  for (i = 0; i < 3; ++i) CHECK_EQ(zav_trigger_arm_after_task(e, 5, 0, 51 + (uint64_t)i), 0);
  CHECK_EQ(zav_workflow_submit(w, 5, &seq), 0);
  CHECK_EQ(zav_workflow_complete(w, 5, &seq), 0);
  settle(w);
  CHECK_EQ(zav_trigger_arm_after_task(e, 5, 1, 54), 0);
  CHECK_EQ(change(e, 5, NULL, NULL, 3), 4);
  CHECK_EQ(armed(e), 4);
  CHECK_EQ(change(e, 5, kinds, ids, 2), 4);
  CHECK(ids[0] == 51 && ids[1] == 52 && ids[2] == 0);
  CHECK_EQ(armed(e), 2);
  CHECK_EQ(change(e, 5, kinds, ids, 3), 2);
  CHECK(ids[0] == 53 && ids[1] == 54 && kinds[1] == 1);
  CHECK_EQ(armed(e), 0);

  for (i = 0; i < 3; ++i) CHECK_EQ(zav_trigger_arm_at_tick(e, 10 + (uint64_t)i, 0, 10 + (uint64_t)i), 0);
  CHECK_EQ(zav_trigger_on_tick(e, 20, NULL, NULL, 0, &n), 0);
  CHECK_EQ(n, 3);
  CHECK_EQ(zav_trigger_on_tick(e, 20, kinds, ids, 2, &n), 0);
  CHECK(n == 3 && ids[0] == 10 && ids[1] == 11);
  CHECK_EQ(zav_trigger_arm_at_tick(e, 12, 0, 99), 0);
  CHECK_EQ(zav_trigger_on_tick(e, 20, kinds, ids, 3, &n), 0);
  CHECK(n == 2 && ids[0] == 12 && ids[1] == 99);
}

void test_triggers(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavWorkflow* w = NULL;
  ZavTriggerEngine* e = NULL;
  ZavTriggerEngine* out = (ZavTriggerEngine*)0x1;
  size_t n = 5;
  int32_t kinds[1];
  uint64_t ids[1];
  CHECK_EQ(zav_workflow_adapter_open(m, 3, 0, &w), 0);
  CHECK_EQ(zav_trigger_engine_new(w, NULL), -1);
  CHECK_EQ(zav_trigger_engine_new(w, &e), 0);
  arm_kinds(w, e);
  {
    /* The engine outlives the workflow handle it came from. */
    ZavWorkflow* w2 = NULL;
    ZavTriggerEngine* e2 = NULL;
    CHECK_EQ(zav_workflow_adapter_open(m, 3, 0, &w2), 0);
    CHECK_EQ(zav_trigger_engine_new(w2, &e2), 0);
    /* Waits go to the engine's own adapter: another one on the same log
     * folds at its own pace. */
    bounded_output(w2, e2);
    zav_workflow_adapter_free(w2);
    CHECK_EQ(zav_trigger_engine_new(w2, &out), -8);
    CHECK(out == (ZavTriggerEngine*)0x1);
    CHECK_EQ(zav_trigger_arm_after_task(e2, 5, 0, 55), 0);
    CHECK_EQ(change(e2, 5, kinds, ids, 1), 1);
    CHECK(ids[0] == 55);
    zav_trigger_engine_free(e2);
    zav_trigger_engine_free(e2);
    CHECK_EQ(zav_trigger_arm_at_tick(e2, 1, 0, 1), -1);
    CHECK_EQ(zav_trigger_armed_count(e2, &n), -1);
    CHECK_EQ(zav_trigger_record_result(e2, 1, "k", "v"), -1);
    CHECK_EQ(zav_trigger_on_tick(e2, 1, kinds, ids, 1, &n), -1);
    CHECK_EQ(zav_trigger_on_task_change(e2, 1, 0, kinds, ids, 1, &n), -1);
    CHECK_EQ(n, 5);
  }
  zav_trigger_engine_free(e);
  zav_trigger_engine_free(NULL);
  zav_workflow_adapter_free(w);
  zav_pelox_free(m);
}
