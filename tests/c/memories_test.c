/* The memories store from C: the command documents, list goldens with the
 * tag filters, a watch, waits and the freed handle. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

#define ORIGIN 0x77u

static void expect_memories(ZavMemories* h, const char* filter, int code, const char* expected) {
  char* json = (char*)0x1;
  size_t len = 9;
  int rc = zav_memories_list(h, filter, &json, &len);
  if (rc != code) {
    fprintf(stderr, "memories list %s: code %d, expected %d\n", filter ? filter : "NULL", rc, code);
    ++failures;
  }
  if (rc != 0) {
    CHECK(json == NULL && len == 0);
    return;
  }
  CHECK_EQ(len, strlen(json));
  if (expected != NULL && strcmp(json, expected) != 0) {
    fprintf(stderr, "memories list %s:\n  got      %s\n  expected %s\n", filter ? filter : "NULL", json, expected);
    ++failures;
  }
  zav_free_string(json);
}

#define M1 "{\"id\":1,\"content\":\"Deploy notes\",\"tags\":[\"ops\",\"prod\"],\"source\":\"chat\",\"created_ns\":5,\"updated_ns\":8,\"pinned\":true}"
#define M2 "{\"id\":2,\"content\":\"lunch\",\"tags\":[],\"source\":\"Chat\",\"created_ns\":6,\"updated_ns\":7,\"pinned\":false}"
#define M7 "{\"id\":7,\"content\":\"array form\",\"tags\":[\"ops\"],\"source\":\"s\",\"created_ns\":9,\"updated_ns\":9,\"pinned\":false}"

static void documents_and_lists(ZavMemories* h) {
  static const struct {
    const char* doc;
    int code;
  } stores[] = {
      {"{\"id\":1,\"content\":\"Deploy notes\",\"tags\":[\"ops\"],\"source\":\"chat\",\"now_ns\":5}", 0},
      {"{\"id\":2,\"content\":\"lunch\",\"tags\":[],\"source\":\"Chat\",\"now_ns\":6,\"pinned\":true} \n", 0},
      {"[7,\"array form\",[\"ops\"],\"s\",9]", 0},
      {"{\"id\":3,\"content\":\"x\",\"tags\":[],\"now_ns\":6}", -3},
      {"{\"id\":3,\"id\":4,\"content\":\"x\",\"tags\":[],\"source\":\"s\",\"now_ns\":6}", -3},
      {"{\"id\":-3,\"content\":\"x\",\"tags\":[],\"source\":\"s\",\"now_ns\":6}", -3},
      {"{\"id\":3.5,\"content\":\"x\",\"tags\":[],\"source\":\"s\",\"now_ns\":6}", -3},
      {"{\"id\":3,\"content\":null,\"tags\":[],\"source\":\"s\",\"now_ns\":6}", -3},
      {"{\"id\":3,\"content\":\"x\",\"tags\":[],\"source\":\"s\",\"now_ns\":6} x", -3},
      {"[3,\"x\",[],\"s\"]", -3},
      {"\xff", -2},
  };
  uint64_t seq = 0, prev = 0;
  size_t i;
  for (i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
    int rc = zav_memories_store(h, stores[i].doc, &seq);
    if (rc != stores[i].code) {
      fprintf(stderr, "store %s: code %d, expected %d\n", stores[i].doc, rc, stores[i].code);
      ++failures;
    }
  }
  CHECK_EQ(zav_memories_retag(h, "{\"id\":1,\"tags\":[\"ops\",\"prod\"],\"now_ns\":7}", &seq), 0);
  CHECK_EQ(zav_memories_retag(h, "[2,[],7]", &seq), 0);
  CHECK_EQ(zav_memories_retag(h, "{\"id\":1,\"tags\":[\"ops\"]}", &seq), -3);
  prev = seq;
  CHECK_EQ(zav_memories_pin(h, 1, 8, &seq), 0);
  CHECK(seq > prev);
  CHECK_EQ(zav_memories_pin(h, 99, 8, &seq), 0);
  CHECK_EQ(zav_memories_unpin(h, 99, 8, &seq), 0);
  CHECK_EQ(zav_memories_delete(h, 99, &seq), 0);
  CHECK_EQ(zav_memories_store(h, NULL, &seq), -1);
  CHECK_EQ(zav_memories_pin(h, 1, 8, NULL), -1);
  CHECK_EQ(zav_memories_wait_for_seq(h, seq, 0), 0);

  expect_memories(h, "{\"order_by\":\"id_asc\"}", 0, "[" M1 "," M2 "," M7 "]");
  expect_memories(h, "{\"tag\":\"ops\",\"order_by\":\"id_desc\"}", 0, "[" M7 "," M1 "]");
  expect_memories(h, "{\"any_tag\":[\"prod\",\"none\"]}", 0, "[" M1 "]");
  expect_memories(h, "{\"all_tags\":[\"ops\",\"prod\"]}", 0, "[" M1 "]");
  expect_memories(h, "{\"all_tags\":[],\"any_tag\":[],\"order_by\":\"created_asc\"}", 0, "[" M1 "," M2 "," M7 "]");
  expect_memories(h, "{\"pinned\":true}", 0, "[" M1 "]");
  expect_memories(h, "{\"source\":\"chat\"}", 0, "[" M1 "]");
  expect_memories(h, "{\"content_contains\":\"DEPLOY\"}", 0, "[" M1 "]");
  expect_memories(h, "{\"updated_after_ns\":7,\"updated_before_ns\":9,\"order_by\":\"updated_desc\",\"limit\":1}", 0,
                  "[" M7 "]");
  expect_memories(h, "[null,null,null,null,null,null,null,null,null,null,\"id_asc\",2]", 0, "[" M1 "," M2 "]");
  expect_memories(h, "[null,null,null,null,null,null,null,null,null,null,null]", -3, NULL);
  expect_memories(h, "{\"order_by\":\"Id_asc\"}", -3, NULL);
  expect_memories(h, "{\"pinned\":1}", -3, NULL);
  expect_memories(h, "{\"tag\":\"\xff\"}", -2, NULL);
}

static void watch_and_close(ZavPelox* m, ZavMemories* h) {
  ZavMemoriesWatch* w = NULL;
  char* json = NULL;
  size_t len = 0;
  uint64_t seq = 0;
  int i, rc = 0;
  CHECK_EQ(zav_memories_snapshot_and_watch(h, "{\"pinned\":true}", &json, &len, &w), 0);
  CHECK(json != NULL && strcmp(json, "[" M1 "]") == 0);
  zav_free_string(json);
  CHECK_EQ(zav_memories_watch_next(w, 50, &json, &len), 1);
  CHECK_EQ(zav_memories_pin(h, 7, 10, &seq), 0);
  for (i = 0; i < 3; ++i) {
    rc = zav_memories_watch_next(w, 10000, &json, &len);
    if (rc != 0) break;
    rc = strstr(json, "\"id\":7") != NULL ? 100 : 0;
    zav_free_string(json);
    if (rc == 100) break;
  }
  CHECK_EQ(rc, 100);
  CHECK_EQ(zav_memories_wait_for_token(h, ORIGIN, seq, 10000), 0);
  CHECK_EQ(zav_memories_wait_for_token(h, ORIGIN + 1, seq, 0), -104);
  CHECK_EQ(zav_memories_adapter_close(h), 0);
  CHECK_EQ(zav_memories_adapter_close(h), 0);
  CHECK_EQ(zav_memories_store(h, "[5,\"x\",[],\"s\",1]", &seq), -101);
  CHECK_EQ(zav_memories_wait_for_seq(h, seq + 10, 0), -106);
  zav_memories_adapter_free(h);
  for (i = 0, rc = 0; i < 3 && rc == 0; ++i) {
    rc = zav_memories_watch_next(w, 10000, &json, &len);
    if (rc == 0) zav_free_string(json);
  }
  CHECK_EQ(rc, 2);
  CHECK_EQ(zav_memories_watch_next(w, 0, &json, &len), 2);
  zav_memories_watch_free(w);
  CHECK_EQ(zav_memories_watch_next(w, 0, &json, &len), -8);
  /* Freed handle. */
  seq = 42;
  CHECK_EQ(zav_memories_pin(h, 1, 1, &seq), -8);
  CHECK_EQ(zav_memories_store(h, "[5,\"x\",[],\"s\",1]", &seq), -8);
  CHECK_EQ(seq, 42);
  CHECK_EQ(zav_memories_list(h, NULL, &json, &len), -8);
  CHECK(json == NULL && len == 0);
  CHECK_EQ(zav_memories_wait_for_token(h, ORIGIN, 0, 0), -8);
  {
    ZavMemories* again = NULL;
    /* A reopen folds the channel before returning. */
    CHECK_EQ(zav_memories_adapter_open(m, ORIGIN, 0, &again), 0);
    expect_memories(again, "{\"pinned\":true,\"order_by\":\"id_asc\"}", 0, NULL);
    zav_memories_adapter_free(again);
  }
}

void test_memories(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavMemories* h = NULL;
  CHECK_EQ(zav_memories_adapter_open(m, ORIGIN, 1, &h), -101); /* no persistent directory */
  CHECK_EQ(zav_memories_adapter_open(m, ORIGIN, 0, &h), 0);
  documents_and_lists(h);
  watch_and_close(m, h);
  zav_pelox_free(m);
}
