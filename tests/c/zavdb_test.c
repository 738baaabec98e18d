/* The database bundle from C: configuration, accessors, snapshot and
 * restore, hostile bundles. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

static void configurations(ZavPelox* m) {
  static const struct {
    const char* json;
    int code;
  } cases[] = {
      {"{\"origin_hash\": 7}", 0},
      {" [7, false, true] ", 0},
      {"{\"origin_hash\": 7, \"with_tasks\": true, \"extra\": [1]}", 0},
      {"{\"origin_hash\": 7, \"with_tasks\": true, \"with_tasks\": false}", -3},
      {"{\"with_tasks\": true}", -3},
      {"{\"origin_hash\": -7}", -3},
      {"{\"origin_hash\": 7.5}", -3},
      {"{\"origin_hash\": 7, \"persistent\": null}", -3},
      {"{\"origin_hash\": 7} x", -3},
      {"[]", -3},
      {"\xff", -2},
      {NULL, -1},
      /* Memories not yet open on this memory-only manager: refused. */
      {"{\"origin_hash\": 7, \"persistent\": true, \"with_memories\": true}", -102},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ZavZavDb* db = (ZavZavDb*)0x1;
    int rc = zav_zavdb_open(m, cases[i].json, &db);
    if (rc != cases[i].code) {
      fprintf(stderr, "zavdb config %s: code %d, expected %d\n", cases[i].json ? cases[i].json : "NULL", rc,
              cases[i].code);
      ++failures;
    }
    CHECK((rc == 0) == (db != NULL));
    zav_zavdb_free(db);
  }
}

static void empty_bundle(ZavPelox* m) {
  ZavZavDb* db = NULL;
  ZavTasks* t = (ZavTasks*)0x1;
  uint8_t* bytes = NULL;
  size_t len = 0;
  CHECK_EQ(zav_zavdb_open(m, "{\"origin_hash\": 7}", &db), 0);
  CHECK_EQ(zav_zavdb_tasks(db, &t), -102);
  CHECK(t == NULL);
  CHECK_EQ(zav_zavdb_snapshot(db, &bytes, &len), 0);
  CHECK(len == 2 && bytes[0] == 0 && bytes[1] == 0);
  zav_zavdb_free_bundle(bytes, len);
  zav_zavdb_free(db);
}

static void round_trip(ZavPelox* m) {
  ZavZavDb* db = NULL;
  ZavZavDb* back = (ZavZavDb*)0x1;
  ZavTasks *t1 = NULL, *t2 = NULL;
  ZavMemories* mem = NULL;
  uint8_t* bytes = NULL;
  size_t len = 0;
  uint64_t seq = 0;
  char* json = NULL;
  size_t jlen = 0;
  uint8_t truncated[64];
  static const uint8_t oversized[] = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00};
  CHECK_EQ(zav_zavdb_open(m, "{\"origin_hash\": 9, \"with_tasks\": true, \"with_memories\": true}", &db), 0);
  CHECK_EQ(zav_zavdb_tasks(db, &t1), 0);
  CHECK_EQ(zav_zavdb_tasks(db, &t2), 0);
  CHECK(t1 != t2);
  CHECK_EQ(zav_zavdb_memories(db, &mem), 0);
  CHECK_EQ(zav_tasks_create(t1, 1, "bundled", 3, &seq), 0);
  CHECK_EQ(zav_tasks_wait_for_seq(t2, seq, 0), 0);
  CHECK_EQ(zav_memories_store(mem, "[4,\"m\",[\"t\"],\"s\",3]", &seq), 0);
  CHECK_EQ(zav_memories_wait_for_seq(mem, seq, 0), 0);
  zav_tasks_adapter_free(t1);
  CHECK_EQ(zav_zavdb_snapshot(db, &bytes, &len), 0);
  CHECK(bytes != NULL && len > 4);

  /* Restored with only memories: the tasks entry is ignored. */
  CHECK_EQ(zav_zavdb_open_from_snapshot(m, "{\"origin_hash\": 9, \"with_memories\": true}", bytes, len, &back), 0);
  {
    ZavMemories* m2 = NULL;
    ZavTasks* none = NULL;
    CHECK_EQ(zav_zavdb_tasks(back, &none), -102);
    CHECK_EQ(zav_zavdb_memories(back, &m2), 0);
    CHECK_EQ(zav_memories_list(m2, NULL, &json, &jlen), 0);
    CHECK(json != NULL && strstr(json, "\"id\":4") != NULL);
    zav_free_string(json);
    zav_memories_adapter_free(m2);
  }
  zav_zavdb_free(back);
  CHECK_EQ(zav_zavdb_open_from_snapshot(m, "{\"origin_hash\": 9}", NULL, 0, &back), 0);
  zav_zavdb_free(back);
  CHECK_EQ(zav_zavdb_open_from_snapshot(m, "{\"origin_hash\": 9}", NULL, 3, &back), -1);
  /* Every truncation of the bundle, and a length far beyond the bytes. */
  if (len <= sizeof truncated) {
    size_t cut;
    for (cut = 1; cut < len; ++cut) {
      int rc;
      memcpy(truncated, bytes, cut);
      rc = zav_zavdb_open_from_snapshot(m, "{\"origin_hash\": 9, \"with_tasks\": true}", truncated, cut, &back);
      CHECK(rc == -102 || rc == 0);
      if (rc == 0) zav_zavdb_free(back);
    }
  }
  CHECK_EQ(zav_zavdb_open_from_snapshot(m, "{\"origin_hash\": 9, \"with_tasks\": true}", oversized, sizeof oversized,
                                        &back),
           -102);
  CHECK(back == NULL);
  zav_zavdb_free_bundle(bytes, len);

  /* Free leaves the handed-out handles working; close stops them. */
  zav_zavdb_close(db);
  CHECK_EQ(zav_tasks_create(t2, 2, "late", 4, &seq), -101);
  CHECK_EQ(zav_zavdb_close(db), 0);
  zav_zavdb_free(db);
  zav_zavdb_free(db);
  CHECK_EQ(zav_tasks_list(t2, NULL, &json, &jlen), 0);
  zav_free_string(json);
  zav_tasks_adapter_free(t2);
  zav_memories_adapter_free(mem);
  {
    ZavTasks* t = (ZavTasks*)0x1;
    CHECK_EQ(zav_zavdb_tasks(db, &t), -8);
    CHECK(t == NULL);
    CHECK_EQ(zav_zavdb_close(db), -8);
    CHECK_EQ(zav_zavdb_snapshot(db, &bytes, &len), -8);
    CHECK(bytes == NULL && len == 0);
    CHECK_EQ(zav_zavdb_close(NULL), -1);
    zav_zavdb_free(NULL);
    zav_zavdb_free_bundle(NULL, 0);
  }
}

void test_zavdb(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  configurations(m);
  empty_bundle(m);
  round_trip(m);
  zav_pelox_free(m);
  {
    ZavZavDb* db = (ZavZavDb*)0x1;
    CHECK_EQ(zav_zavdb_open(m, "{\"origin_hash\": 7}", &db), -8);
    CHECK(db == NULL);
  }
}
