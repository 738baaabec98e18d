/* The tasks store from C: commands, list goldens, filters, watches, waits
 * and the freed handles. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "zav/zav.h"

#define ORIGIN 0x1234u

static void expect_list(ZavTasks* t, const char* filter, int code, const char* expected) {
  char* json = (char*)0x1;
  size_t len = 9;
  int rc = zav_tasks_list(t, filter, &json, &len);
  if (rc != code) {
    fprintf(stderr, "list %s: code %d, expected %d\n", filter ? filter : "NULL", rc, code);
    ++failures;
  }
  if (rc != 0) {
    CHECK(json == NULL && len == 0);
    return;
  }
  CHECK_EQ(len, strlen(json));
  if (expected != NULL && strcmp(json, expected) != 0) {
    fprintf(stderr, "list %s:\n  got      %s\n  expected %s\n", filter ? filter : "NULL", json, expected);
    ++failures;
  }
  zav_free_string(json);
}

static uint64_t must(int rc, uint64_t seq) {
  CHECK_EQ(rc, 0);
  return seq;
}

#define T1 "{\"id\":1,\"title\":\"Write \\\"spec\\\"\\n\",\"status\":\"completed\",\"created_ns\":5,\"updated_ns\":30}"
#define T2 "{\"id\":2,\"title\":\"read\",\"status\":\"pending\",\"created_ns\":5,\"updated_ns\":5}"
#define T3 "{\"id\":3,\"title\":\"REVIEW\",\"status\":\"pending\",\"created_ns\":9,\"updated_ns\":40}"

static void commands_and_lists(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavTasks* t = NULL;
  ZavTasks* out = (ZavTasks*)0x1;
  uint64_t seq = 0, prev;
  CHECK_EQ(zav_tasks_adapter_open(NULL, ORIGIN, 0, &out), -1);
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, NULL), -1);
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, &t), 0);
  prev = must(zav_tasks_create(t, 1, "write", 5, &seq), seq);
  CHECK_EQ(zav_tasks_create(t, 2, "read", 5, &seq), 0);
  CHECK(seq > prev);
  CHECK_EQ(zav_tasks_create(t, 3, "review", 9, &seq), 0);
  CHECK_EQ(zav_tasks_create(t, 4, "", 9, &seq), 0);
  CHECK_EQ(zav_tasks_rename(t, 1, "Write \"spec\"\n", 20, &seq), 0);
  CHECK_EQ(zav_tasks_rename(t, 3, "REVIEW", 40, &seq), 0);
  CHECK_EQ(zav_tasks_complete(t, 1, 30, &seq), 0);
  CHECK_EQ(zav_tasks_delete(t, 4, &seq), 0);
  /* Ids never created are appended too. */
  CHECK_EQ(zav_tasks_complete(t, 77, 1, &seq), 0);
  CHECK_EQ(zav_tasks_delete(t, 78, &seq), 0);
  prev = seq;
  CHECK_EQ(zav_tasks_create(t, 9, "\xff", 1, &seq), -2);
  CHECK_EQ(zav_tasks_create(t, 9, NULL, 1, &seq), -1);
  CHECK_EQ(zav_tasks_create(t, 9, "x", 1, NULL), -1);
  CHECK_EQ(seq, prev);
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq, 0), 0);

  expect_list(t, "{\"order_by\":\"id_asc\"}", 0, "[" T1 "," T2 "," T3 "]");
  expect_list(t, "{\"status\":\"completed\"}", 0, "[" T1 "]");
  expect_list(t, "{\"status\":\"pending\",\"order_by\":\"id_desc\"}", 0, "[" T3 "," T2 "]");
  expect_list(t, "{\"order_by\":\"updated_desc\",\"limit\":2}", 0, "[" T3 "," T1 "]");
  expect_list(t, "{\"created_after_ns\":5,\"created_before_ns\":5,\"order_by\":\"id_asc\"}", 0, "[" T1 "," T2 "]");
  expect_list(t, "{\"updated_after_ns\":31}", 0, "[" T3 "]");
  expect_list(t, "{\"title_contains\":\"REV\"}", 0, "[" T3 "]");
  expect_list(t, "{\"title_contains\":\"rev\",\"tag\":[1]}", 0, "[" T3 "]");
  expect_list(t, "{\"title_contains\":\"\",\"status\":null,\"order_by\":\"created_asc\",\"limit\":3}", 0, NULL);
  expect_list(t, "[null,null,null,null,null,null,\"id_asc\",null]", 0, "[" T1 "," T2 "," T3 "]");
  expect_list(t, "{\"limit\":0}", 0, "[]");
  expect_list(t, NULL, 0, NULL);
  expect_list(t, "{}", 0, NULL);
  {
    static const char* refused[] = {
        "{\"status\":\"done\"}", "{\"status\":\"Pending\"}", "{\"order_by\":\"ID_ASC\"}", "{\"limit\":4294967296}",
        "{\"limit\":-1}", "{\"limit\":1.5}", "[null,null,null,null,null,null,null]",
        "[null,null,null,null,null,null,null,null,null]", "{\"limit\":1,\"limit\":2}", "{} {}", "null"};
    size_t i;
    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) expect_list(t, refused[i], -3, NULL);
    expect_list(t, "{\"title_contains\":\"\xff\"}", -2, NULL);
  }
  /* Close: commands refused, the log unchanged, queries answer on. */
  CHECK_EQ(zav_tasks_adapter_close(t), 0);
  CHECK_EQ(zav_tasks_adapter_close(t), 0);
  prev = seq;
  CHECK_EQ(zav_tasks_create(t, 5, "late", 50, &seq), -101);
  CHECK_EQ(zav_tasks_complete(t, 2, 50, &seq), -101);
  CHECK_EQ(seq, prev);
  expect_list(t, "{\"status\":\"completed\"}", 0, "[" T1 "]");
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq + 100, 0), -106);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq + 100, 0), -106);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq + 100, 1000), -106);
  zav_tasks_adapter_free(t);

  /* A reopen folds what the channel holds before returning. */
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, &t), 0);
  expect_list(t, "{\"order_by\":\"id_asc\"}", 0, "[" T1 "," T2 "," T3 "]");
  /* Freed: -8, the manager handle too. */
  zav_tasks_adapter_free(t);
  zav_tasks_adapter_free(t);
  {
    char* json = (char*)0x1;
    size_t len = 3;
    ZavTasksWatch* w = (ZavTasksWatch*)0x1;
    seq = 42;
    CHECK_EQ(zav_tasks_create(t, 1, "x", 1, &seq), -8);
    CHECK_EQ(zav_tasks_rename(t, 1, "x", 1, &seq), -8);
    CHECK_EQ(zav_tasks_complete(t, 1, 1, &seq), -8);
    CHECK_EQ(zav_tasks_delete(t, 1, &seq), -8);
    CHECK_EQ(seq, 42);
    CHECK_EQ(zav_tasks_adapter_close(t), -8);
    CHECK_EQ(zav_tasks_list(t, NULL, &json, &len), -8);
    CHECK(json == NULL && len == 0);
    CHECK_EQ(zav_tasks_snapshot_and_watch(t, NULL, &json, &len, &w), -8);
    CHECK(w == (ZavTasksWatch*)0x1);
    CHECK_EQ(zav_tasks_wait_for_seq(t, 0, 0), -8);
    CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, 0, 0), -8);
    CHECK_EQ(zav_tasks_adapter_close(NULL), -1);
    CHECK_EQ(zav_tasks_wait_for_seq(NULL, 0, 0), -1);
    zav_tasks_adapter_free(NULL);
    zav_tasks_watch_free(NULL);
  }
  zav_pelox_free(m);
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, &out), -8);
  CHECK(out == (ZavTasks*)0x1);
}

/* The next result that differs from nothing seen: up to `tries` sets. */
static int next_holding(ZavTasksWatch* w, const char* needle, int tries) {
  while (tries-- > 0) {
    char* json = NULL;
    size_t len = 0;
    int rc = zav_tasks_watch_next(w, 10000, &json, &len);
    if (rc != 0) return rc;
    if (strstr(json, needle) != NULL) {
      zav_free_string(json);
      return 0;
    }
    zav_free_string(json);
  }
  return -100;
}

static void watches(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavTasks* t = NULL;
  ZavTasksWatch* w = (ZavTasksWatch*)0x1;
  char* json = NULL;
  size_t len = 0;
  uint64_t seq = 0;
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, &t), 0);
  CHECK_EQ(zav_tasks_create(t, 2, "b", 1, &seq), 0);
  CHECK_EQ(zav_tasks_create(t, 1, "a", 1, &seq), 0);
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq, 0), 0);
  CHECK_EQ(zav_tasks_snapshot_and_watch(t, "{\"status\":\"bogus\"}", &json, &len, &w), -3);
  CHECK(w == (ZavTasksWatch*)0x1 && json == NULL);
  CHECK_EQ(zav_tasks_snapshot_and_watch(t, "{\"status\":\"pending\"}", &json, &len, &w), 0);
  /* Ordered by id without an order. */
  CHECK(json != NULL &&
        strcmp(json,
               "[{\"id\":1,\"title\":\"a\",\"status\":\"pending\",\"created_ns\":1,\"updated_ns\":1},"
               "{\"id\":2,\"title\":\"b\",\"status\":\"pending\",\"created_ns\":1,\"updated_ns\":1}]") == 0);
  CHECK_EQ(len, strlen(json));
  zav_free_string(json);
  CHECK_EQ(zav_tasks_watch_next(w, 100, &json, &len), 1);
  CHECK(json == NULL && len == 0);
  /* Two creates: the newest set holds both. */
  CHECK_EQ(zav_tasks_create(t, 3, "c", 2, &seq), 0);
  CHECK_EQ(zav_tasks_create(t, 4, "d", 2, &seq), 0);
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq, 0), 0);
  CHECK_EQ(next_holding(w, "\"id\":4", 3), 0);
  /* Completing a task takes it out of the pending set. */
  CHECK_EQ(zav_tasks_complete(t, 1, 3, &seq), 0);
  CHECK_EQ(zav_tasks_watch_next(w, 10000, &json, &len), 0);
  CHECK(json != NULL && strncmp(json, "[{\"id\":2,", 9) == 0);
  zav_free_string(json);
  /* The adapter closes: the watch ends, and stays ended. */
  CHECK_EQ(zav_tasks_adapter_close(t), 0);
  zav_tasks_adapter_free(t);
  CHECK_EQ(next_holding(w, "never", 3), 2);
  CHECK_EQ(zav_tasks_watch_next(w, 0, &json, &len), 2);
  zav_tasks_watch_free(w);
  zav_tasks_watch_free(w);
  CHECK_EQ(zav_tasks_watch_next(w, 0, &json, &len), -8);
  CHECK(json == NULL && len == 0);
  zav_pelox_free(m);
}

struct waiter {
  ZavTasks* t;
  uint64_t seq;
  int rc;
};

static pthread_mutex_t refused_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t refused_cv = PTHREAD_COND_INITIALIZER;
static int refused_count = 0;

static void* wait_token(void* arg) {
  struct waiter* w = arg;
  w->rc = zav_tasks_wait_for_token(w->t, ORIGIN, w->seq, 0xffffffffu);
  if (w->rc == -105) {
    pthread_mutex_lock(&refused_mu);
    ++refused_count;
    pthread_cond_broadcast(&refused_cv);
    pthread_mutex_unlock(&refused_mu);
  }
  return NULL;
}

/* One more blocking wait than the queue holds, none of which can finish:
 * exactly one is refused, and at that moment the others hold every permit
 * until the close ends them. */
#define WAITERS 1025

static void waits(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavTasks* t = NULL;
  uint64_t seq = 0;
  static pthread_t threads[WAITERS];
  static struct waiter ws[WAITERS];
  pthread_attr_t attr;
  struct timespec until;
  int i, started = 0, rc, refused = 0, stopped = 0;
  CHECK_EQ(zav_tasks_adapter_open(m, ORIGIN, 0, &t), 0);
  CHECK_EQ(zav_tasks_create(t, 1, "a", 1, &seq), 0);
  rc = zav_tasks_wait_for_token(t, ORIGIN, seq, 0);
  CHECK(rc == 0 || rc == 1);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq, 10000), 0);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq, 0), 0);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN + 1, seq, 0), -104);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN + 1, seq, 100), -104);
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq, 1), 0);
  CHECK_EQ(zav_tasks_wait_for_seq(t, seq + 1, 20), 1);
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq + 1, 20), 1);
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (i = 0; i < WAITERS; ++i) {
    ws[i].t = t;
    ws[i].seq = seq + 1000;
    ws[i].rc = -100;
    if (pthread_create(&threads[i], &attr, wait_token, &ws[i]) != 0) break;
    ++started;
  }
  pthread_attr_destroy(&attr);
  CHECK_EQ(started, WAITERS);
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 120;
  pthread_mutex_lock(&refused_mu);
  while (refused_count == 0 && started == WAITERS)
    if (pthread_cond_timedwait(&refused_cv, &refused_mu, &until) != 0) break;
  pthread_mutex_unlock(&refused_mu);
  /* The non-blocking form takes no permit. */
  CHECK_EQ(zav_tasks_wait_for_token(t, ORIGIN, seq, 0), 0);
  CHECK_EQ(zav_tasks_adapter_close(t), 0);
  for (i = 0; i < started; ++i) {
    pthread_join(threads[i], NULL);
    refused += ws[i].rc == -105;
    stopped += ws[i].rc == -106;
  }
  if (started == WAITERS) {
    CHECK_EQ(refused, 1);
    CHECK_EQ(stopped, WAITERS - 1);
  }
  zav_tasks_adapter_free(t);
  zav_pelox_free(m);
}

void test_tasks(void) {
  commands_and_lists();
  watches();
  waits();
}
