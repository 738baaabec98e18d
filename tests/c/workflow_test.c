/* The workflow fold from C: transitions, queries, shard groups, snapshots
 * and the freed handle. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

#define ORIGIN 0x99u

typedef int32_t (*command_fn)(ZavWorkflow*, uint64_t, uint64_t*);

static uint64_t last_seq;

static void run(ZavWorkflow* w, command_fn f, uint64_t id) {
  CHECK_EQ(f(w, id, &last_seq), 0);
}

static void settle(ZavWorkflow* w) { CHECK_EQ(zav_workflow_wait_for_seq(w, last_seq, 0), 0); }

static void expect_task(ZavWorkflow* w, uint64_t id, int found, int32_t status, uint32_t step, uint32_t attempts) {
  int32_t f = -1, s = -1;
  uint32_t st = 999, at = 999;
  CHECK_EQ(zav_workflow_get(w, id, &f, &st, &s, &at), 0);
  CHECK_EQ(f, found);
  if (found) {
    if (s != status || st != step || at != attempts) {
      fprintf(stderr, "task %llu: status %d step %u attempts %u, expected %d %u %u\n", (unsigned long long)id, s,
              st, at, status, step, attempts);
      ++failures;
    }
  } else {
    CHECK(s == -1 && st == 999 && at == 999);
  }
}

/* From each status, each transition: the status the fold then shows.
 * Terminal tasks ignore transitions. */
static void transitions(ZavWorkflow* w) {
  static const command_fn to[] = {zav_workflow_start, zav_workflow_wait, zav_workflow_block, zav_workflow_complete,
                                  zav_workflow_fail};
  static const command_fn reach[6] = {NULL, zav_workflow_start, zav_workflow_wait, zav_workflow_block,
                                      zav_workflow_complete, zav_workflow_fail};
  int from, t;
  uint64_t id = 1000;
  for (from = 0; from < 6; ++from) {
    for (t = 0; t < 5; ++t) {
      int32_t expected = (from == 4 || from == 5) ? from : t + 1;
      ++id;
      run(w, zav_workflow_submit, id);
      if (reach[from] != NULL) run(w, reach[from], id);
      run(w, to[t], id);
      settle(w);
      expect_task(w, id, 1, expected, 0, 0);
    }
  }
  /* Steps and attempts. */
  run(w, zav_workflow_submit, 1);
  run(w, zav_workflow_advance, 1);
  run(w, zav_workflow_advance, 1);
  run(w, zav_workflow_retry, 1);
  settle(w);
  expect_task(w, 1, 1, 1, 2, 1);
  expect_task(w, 999999, 0, 0, 0, 0);
  {
    int32_t flag = -1;
    run(w, zav_workflow_request_cancel, 1);
    settle(w);
    CHECK_EQ(zav_workflow_is_cancel_requested(w, 1, &flag), 0);
    CHECK_EQ(flag, 1);
    CHECK_EQ(zav_workflow_is_cancel_requested(w, 2, &flag), 0);
    CHECK_EQ(flag, 0);
  }
  {
    uint64_t counts[6];
    CHECK_EQ(zav_workflow_status_counts(w, counts), 0);
    /* 30 tasks of the table plus task 1. */
    CHECK_EQ(counts[0] + counts[1] + counts[2] + counts[3] + counts[4] + counts[5], 31);
    /* Done and failed: four moves into each from the open statuses, and the five
     * moves that each terminal status ignores. */
    CHECK_EQ(counts[4], 9);
    CHECK_EQ(counts[5], 9);
  }
}

static void lineage_and_groups(ZavWorkflow* w) {
  uint64_t ids[8];
  size_t n = 99;
  uint64_t shards[3] = {21, 22, 23};
  ZavShardGroup* g = NULL;
  int32_t kind = -1;
  uint64_t seq = 0;
  uint64_t failed[4] = {0, 0, 0, 0};
  size_t nfailed = 99;
  run(w, zav_workflow_submit, 10);
  CHECK_EQ(zav_workflow_link(w, 10, 11, &last_seq), 0);
  CHECK_EQ(zav_workflow_link(w, 10, 12, &last_seq), 0);
  CHECK_EQ(zav_workflow_link(w, 11, 13, &last_seq), 0);
  settle(w);
  CHECK_EQ(zav_workflow_subtree(w, 10, NULL, 0, &n), 0);
  CHECK_EQ(n, 4);
  memset(ids, 0, sizeof ids);
  CHECK_EQ(zav_workflow_subtree(w, 10, ids, 2, &n), 0);
  CHECK_EQ(n, 4);
  CHECK(ids[0] == 10 && ids[1] == 11 && ids[2] == 0);
  CHECK_EQ(zav_workflow_subtree(w, 10, ids, 8, &n), 0);
  CHECK(ids[0] == 10 && ids[1] == 11 && ids[2] == 12 && ids[3] == 13);
  CHECK_EQ(zav_workflow_subtree(w, 555, ids, 8, &n), 0);
  CHECK(n == 1 && ids[0] == 555);

  CHECK_EQ(zav_shard_group_new(shards, 3, 30, &g), 0);
  CHECK_EQ(zav_workflow_fan_out(w, g, &last_seq), 0);
  settle(w);
  expect_task(w, 23, 1, 0, 0, 0);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, failed, 4, &nfailed), 0);
  CHECK_EQ(kind, 2);
  run(w, zav_workflow_complete, 21);
  run(w, zav_workflow_fail, 22);
  run(w, zav_workflow_fail, 23);
  settle(w);
  /* Capacity 0, 1 and more: the full count each time. */
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, NULL, 0, &nfailed), 0);
  CHECK(kind == 3 && nfailed == 2);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, failed, 1, &nfailed), 0);
  CHECK(nfailed == 2 && failed[0] == 22 && failed[1] == 0);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, failed, 4, &nfailed), 0);
  CHECK(nfailed == 2 && failed[0] == 22 && failed[1] == 23);
  zav_shard_group_free(g);

  /* All done: one join submits the reduce, the next sees it. */
  CHECK_EQ(zav_shard_group_new(shards, 1, 31, &g), 0);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, NULL, 0, &nfailed), 0);
  CHECK_EQ(kind, 0);
  CHECK_EQ(zav_workflow_wait_for_seq(w, seq, 0), 0);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, NULL, 0, &nfailed), 0);
  CHECK(kind == 1 && seq == 0 && nfailed == 0);
  zav_shard_group_free(g);
  CHECK_EQ(zav_shard_group_new(NULL, 0, 32, &g), 0);
  seq = 77;
  CHECK_EQ(zav_workflow_fan_out(w, g, &seq), 0);
  CHECK_EQ(seq, 0);
  zav_shard_group_free(g);
  CHECK_EQ(zav_workflow_fan_out(w, g, &seq), -1);
  CHECK_EQ(zav_workflow_wait_for_seq(w, last_seq + 100, 20), 1);
}

static void snapshots(ZavPelox* m, ZavWorkflow* w) {
  size_t len = 0, len2 = 0;
  uint64_t at = 0;
  int32_t has = -1;
  uint8_t two[2] = {0xee, 0xee};
  uint8_t* bytes;
  ZavWorkflow* restored = NULL;
  ZavWorkflow* out = (ZavWorkflow*)0x1;
  CHECK_EQ(zav_workflow_snapshot(w, NULL, 0, &len, &at, &has), 0);
  CHECK(len > 2 && has == 1 && at > last_seq);
  CHECK_EQ(zav_workflow_snapshot(w, two, 2, &len2, &at, &has), 0);
  CHECK_EQ(len2, len);
  bytes = malloc(len);
  CHECK_EQ(zav_workflow_snapshot(w, bytes, len, &len2, &at, &has), 0);
  CHECK(bytes[0] == two[0] && bytes[1] == two[1]);
  CHECK_EQ(zav_workflow_open_from_snapshot(m, ORIGIN, 0, bytes, len, at, 1, &restored), 0);
  if (restored != NULL) {
    expect_task(restored, 1, 1, 1, 2, 1);
    expect_task(restored, 21, 1, 4, 0, 0);
    zav_workflow_adapter_free(restored);
  }
  CHECK_EQ(zav_workflow_open_from_snapshot(m, ORIGIN, 0, bytes, len, UINT64_MAX, 1, &out), -101);
  CHECK_EQ(zav_workflow_open_from_snapshot(m, ORIGIN, 0, bytes, len / 2, at, 1, &out), -101);
  CHECK_EQ(zav_workflow_open_from_snapshot(m, ORIGIN, 0, NULL, 0, 0, 0, &out), -101);
  CHECK_EQ(zav_workflow_open_from_snapshot(m, ORIGIN, 0, NULL, 1, 0, 0, &out), -1);
  CHECK(out == (ZavWorkflow*)0x1);
  free(bytes);
}

static void freed(ZavWorkflow* w) {
  uint64_t seq = 42, counts[6];
  int32_t f = 7, kind = 7;
  uint32_t s = 7;
  size_t n = 7, len = 7;
  int32_t has = 7;
  ZavShardGroup* g = NULL;
  CHECK_EQ(zav_shard_group_new(NULL, 0, 1, &g), 0);
  zav_workflow_adapter_free(w);
  zav_workflow_adapter_free(w);
  CHECK_EQ(zav_workflow_submit(w, 1, &seq), -8);
  CHECK_EQ(zav_workflow_complete(w, 1, &seq), -8);
  CHECK_EQ(zav_workflow_link(w, 1, 2, &seq), -8);
  CHECK_EQ(seq, 42);
  CHECK_EQ(zav_workflow_get(w, 1, &f, &s, &f, &s), -8);
  CHECK_EQ(zav_workflow_is_cancel_requested(w, 1, &f), -8);
  CHECK_EQ(zav_workflow_status_counts(w, counts), -8);
  CHECK_EQ(zav_workflow_subtree(w, 1, NULL, 0, &n), -8);
  CHECK_EQ(zav_workflow_fan_out(w, g, &seq), -8);
  CHECK_EQ(zav_workflow_try_join(w, g, &kind, &seq, NULL, 0, &n), -8);
  CHECK_EQ(zav_workflow_snapshot(w, NULL, 0, &len, &seq, &has), -8);
  CHECK_EQ(zav_workflow_wait_for_seq(w, 0, 0), -8);
  CHECK(f == 7 && n == 7 && len == 7 && kind == 7);
  CHECK_EQ(zav_workflow_submit(w, 1, NULL), -1);
  CHECK_EQ(zav_workflow_wait_for_seq(NULL, 0, 0), -1);
  zav_workflow_adapter_free(NULL);
  zav_shard_group_free(g);
}

void test_workflow(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavWorkflow* w = NULL;
  ZavWorkflow* again = NULL;
  CHECK_EQ(zav_workflow_adapter_open(m, ORIGIN, 0, NULL), -1);
  CHECK_EQ(zav_workflow_adapter_open(m, ORIGIN, 1, &w), -101);
  CHECK_EQ(zav_workflow_adapter_open(m, ORIGIN, 0, &w), 0);
  transitions(w);
  lineage_and_groups(w);
  snapshots(m, w);
  /* A second adapter on the same log folds it all before returning. */
  CHECK_EQ(zav_workflow_adapter_open(m, ORIGIN, 0, &again), 0);
  expect_task(again, 1, 1, 1, 2, 1);
  zav_workflow_adapter_free(again);
  freed(w);
  zav_pelox_free(m);
  CHECK_EQ(zav_workflow_adapter_open(m, ORIGIN, 0, &again), -8);
}
