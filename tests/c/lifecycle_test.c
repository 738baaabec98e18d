/* Every guarded handle kind: create, free, free again, then every export on
 * the freed handle gives its failure value and leaves the out-parameters as
 * they were. A free racing callers waits for them. Run under LSan, the
 * blocks kept for stale pointers must not show as leaks. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "zav/zav.h"

#define CANARY 0xA5

static int untouched(const uint8_t* p, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i)
    if (p[i] != CANARY) return 0;
  return 1;
}

static void freed_identity(void) {
  ZavIdentity* id = NULL;
  ZavIdentity* out = (ZavIdentity*)0x1;
  uint8_t buf[64];
  uint8_t* bytes = (uint8_t*)0x1;
  size_t len = 77;
  uint8_t subject[32] = {0};
  uint8_t token[169] = {0};
  CHECK_EQ(zav_identity_generate(&id), 0);
  zav_identity_free(id);
  zav_identity_free(id);
  memset(buf, CANARY, sizeof buf);
  CHECK_EQ(zav_identity_generation(id), 0);
  CHECK_EQ(zav_identity_node_id(id), 0);
  CHECK_EQ(zav_identity_origin_hash(id), 0);
  CHECK_EQ(zav_identity_token_cache_len(id), 0);
  CHECK_EQ(zav_identity_entity_id(id, buf), -8);
  CHECK_EQ(zav_identity_to_seed(id, buf), -8);
  CHECK_EQ(zav_identity_to_state(id, buf), -8);
  CHECK_EQ(zav_identity_sign(id, (const uint8_t*)"m", 1, buf), -8);
  CHECK(untouched(buf, sizeof buf));
  CHECK_EQ(zav_identity_at_generation(id, 1, &out), -8);
  CHECK(out == (ZavIdentity*)0x1);
  CHECK_EQ(zav_identity_issue_token(id, subject, 32, "[]", "a", 60, 0, &bytes, &len), -8);
  CHECK_EQ(zav_delegate_token(id, token, 169, subject, 32, "[]", &bytes, &len), -8);
  CHECK_EQ(zav_identity_install_token(id, token, 169), -8);
  CHECK_EQ(zav_identity_lookup_token(id, subject, 32, "a", &bytes, &len), -8);
  CHECK(bytes == (uint8_t*)0x1 && len == 77);
  /* Null handles: -1, or 0 for the value queries. */
  CHECK_EQ(zav_identity_entity_id(NULL, buf), -1);
  CHECK_EQ(zav_identity_generation(NULL), 0);
  zav_identity_free(NULL);
}

static void freed_dedup(void) {
  ZavRedisDedup* d = zav_redis_dedup_new(8);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "x"), 0);
  zav_redis_dedup_free(d);
  zav_redis_dedup_free(d);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "x"), -1);
  CHECK_EQ(zav_redis_dedup_len(d), 0);
  CHECK_EQ(zav_redis_dedup_capacity(d), 0);
  CHECK_EQ(zav_redis_dedup_is_empty(d), -1);
  zav_redis_dedup_clear(d);
  CHECK_EQ(zav_redis_dedup_len(NULL), 0);
  CHECK_EQ(zav_redis_dedup_is_empty(NULL), -1);
  zav_redis_dedup_clear(NULL);
  zav_redis_dedup_free(NULL);
}

static void freed_bus(void) {
  ZavBus* b = zav_init(NULL);
  char buf[300];
  ZavPollResult r;
  ZavBusStats st;
  ZavIngestResult placed;
  const char* texts[1] = {"x"};
  size_t lens[1] = {1};
  CHECK(b != NULL);
  if (b == NULL) return;
  CHECK_EQ(zav_shutdown(b), 0);
  CHECK_EQ(zav_shutdown(b), 0);
  memset(buf, CANARY, sizeof buf);
  memset(&r, CANARY, sizeof r);
  memset(&st, CANARY, sizeof st);
  memset(&placed, CANARY, sizeof placed);
  CHECK_EQ(zav_flush(b), -8);
  CHECK_EQ(zav_num_shards(b), 0);
  CHECK_EQ(zav_ingest(b, "{}", 2), -8);
  CHECK_EQ(zav_ingest_raw(b, "x", 1), -8);
  CHECK_EQ(zav_ingest_raw_ex(b, "x", 1, &placed), -8);
  CHECK_EQ(zav_ingest_batch(b, "[]"), -8);
  CHECK_EQ(zav_ingest_raw_batch(b, texts, lens, 1), -8);
  CHECK_EQ(zav_poll(b, NULL, buf, sizeof buf), -8);
  CHECK_EQ(zav_poll_ex(b, 1, NULL, &r), -8);
  CHECK_EQ(zav_stats(b, buf, sizeof buf), -8);
  CHECK_EQ(zav_stats_ex(b, &st), -8);
  CHECK(untouched((const uint8_t*)buf, sizeof buf));
  CHECK(untouched((const uint8_t*)&r, sizeof r));
  CHECK(untouched((const uint8_t*)&st, sizeof st));
  CHECK(untouched((const uint8_t*)&placed, sizeof placed));
}

/* Callers loop on a cheap export while the main thread frees. */
struct racer {
  ZavIdentity* id;
  uint64_t expected;
  int bad;
  int done;
};

static void* race(void* arg) {
  struct racer* r = arg;
  int i;
  for (i = 0; i < 200000; ++i) {
    uint64_t got = zav_identity_node_id(r->id);
    if (got != r->expected && got != 0) r->bad = 1;
    if (got == 0) break;
  }
  r->done = 1;
  return NULL;
}

static double seconds_since(const struct timespec* t0) {
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (double)(t1.tv_sec - t0->tv_sec) + (double)(t1.tv_nsec - t0->tv_nsec) / 1e9;
}

static void free_racing_callers(void) {
  enum { kThreads = 4 };
  pthread_t th[kThreads];
  struct racer r[kThreads];
  ZavIdentity* id = NULL;
  struct timespec t0;
  int i;
  CHECK_EQ(zav_identity_generate(&id), 0);
  for (i = 0; i < kThreads; ++i) {
    r[i].id = id;
    r[i].expected = zav_identity_node_id(id);
    r[i].bad = 0;
    r[i].done = 0;
    pthread_create(&th[i], NULL, race, &r[i]);
  }
  clock_gettime(CLOCK_MONOTONIC, &t0);
  zav_identity_free(id);
  CHECK(seconds_since(&t0) < 5.5);
  for (i = 0; i < kThreads; ++i) {
    pthread_join(th[i], NULL);
    CHECK_EQ(r[i].bad, 0);
  }
  CHECK_EQ(zav_identity_node_id(id), 0);
}

void test_lifecycle(void) {
  freed_identity();
  freed_dedup();
  freed_bus();
  free_racing_callers();
}
