/* The durable log from C: configuration, appends and reads, tails, handle
 * lifecycle, and a writer killed with SIGKILL. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "zav/zav.h"

#define GOLDEN_RANGE                                                                         \
  "[{\"seq\":0,\"payload_hex\":\"deadff\",\"checksum\":94558230,\"is_inline\":false},"            \
  "{\"seq\":1,\"payload_hex\":\"\",\"checksum\":148083906,\"is_inline\":false},"                 \
  "{\"seq\":2,\"payload_hex\":\"0102030405060708\",\"checksum\":102965911,\"is_inline\":false}]"
#define GOLDEN_EMPTY_EVENT "[{\"seq\":1,\"payload_hex\":\"\",\"checksum\":148083906,\"is_inline\":false}]"
#define Z_CHECKSUM "143568304"
#define GOLDEN_TAIL_EVENT "{\"seq\":0,\"payload_hex\":\"616263\",\"checksum\":154089808,\"is_inline\":false}"

static char* temp_dir(void) {
  char tmpl[] = "/tmp/zav_pelox_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d == NULL ? NULL : strdup(d);
}

static void remove_tree(const char* dir) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
}

static ZavPeloxFile* open_or_null(ZavPelox* m, const char* name, const char* config) {
  ZavPeloxFile* f = NULL;
  CHECK_EQ(zav_pelox_open_file(m, name, config, &f), 0);
  return f;
}

static void check_range(ZavPeloxFile* f, uint64_t start, uint64_t end, const char* expected) {
  char* json = NULL;
  size_t len = 0;
  CHECK_EQ(zav_pelox_file_read_range(f, start, end, &json, &len), 0);
  if (json == NULL) return;
  CHECK_EQ(len, strlen(json));
  if (strcmp(json, expected) != 0) {
    fprintf(stderr, "read_range: got %s\n     expected %s\n", json, expected);
    ++failures;
  }
  zav_free_string(json);
}

static void configurations(void) {
  static const struct {
    const char* json;
    int code;
  } cases[] = {
      {NULL, 0},
      {"{}", 0},
      {"{\"unknown\": 1}", 0},
      {"[false, null, 100]", 0},
      {"null", -3},
      {"{\"persistent\": null}", -3},
      {"{\"persistent\": true, \"persistent\": false}", -3},
      {"{} x", -3},
      {"{\"fsync_every_n\": -1}", -3},
      {"\xff", -2},
      {"{\"fsync_every_n\": 0}", -103},
      {"{\"fsync_interval_ms\": 0}", -103},
      {"{\"fsync_every_n\": 5, \"fsync_interval_ms\": 100}", -103},
      {"{\"fsync_interval_ms\": 18446744073709551615}", 0},
      {"{\"retention_max_events\": 0}", -103},
      {"{\"retention_max_bytes\": 0}", -103},
      {"{\"retention_max_age_ms\": 0}", -103},
      {"{\"retention_max_age_ms\": 18446744073709551615, \"retention_max_events\": 3}", 0},
      {"{\"persistent\": true}", -103}, /* a memory-only manager */
      {"{\"replication\": {\"factor\": 300}}", -3},
      {"{\"replication\": {\"factor\": \"3\"}}", -3},
      {"{\"replication\": {\"factor\": 1, \"factor\": 2}}", -3},
      {"{\"replication\": 5}", -3},
      {"{\"replication\": {\"factor\": 0}}", -103},
      {"{\"replication\": {\"factor\": 17}}", -103},
      {"{\"replication\": {\"heartbeat_ms\": 99}}", -103},
      {"{\"replication\": {\"placement\": \"pinned\"}}", -103},
      {"{\"replication\": {\"placement\": \"pinned\", \"pinned_nodes\": []}}", -103},
      {"{\"replication\": {\"placement\": \"pinned\", \"pinned_nodes\": [1, 1]}}", -103},
      {"{\"replication\": {\"placement\": \"pinned\", \"pinned_nodes\": [1], \"leader_pinned\": 2}}", -103},
      {"{\"replication\": {\"placement\": \"everywhere\"}}", -103},
      {"{\"replication\": {\"on_under_capacity\": \"panic\"}}", -103},
      {"{\"replication\": {\"replication_budget_fraction\": 0}}", -103},
      {"{\"replication\": {\"replication_budget_fraction\": 1.5}}", -103},
      /* Valid replication records reach the core, which refuses them on a
       * manager not wired to a mesh node. */
      {"{\"replication\": {}}", -103},
      {"{\"replication\": {\"placement\": \"colocation-strict\"}}", -103},
      {"{\"replication\": {\"placement\": \"colocation_strict\", \"on_under_capacity\": \"evict-oldest\"}}", -103},
      {"{\"replication\": null}", 0},
  };
  ZavPelox* m = zav_pelox_new(NULL);
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char name[32];
    ZavPeloxFile* f = (ZavPeloxFile*)0x1;
    int rc;
    snprintf(name, sizeof name, "cfg.%u", (unsigned)i);
    rc = zav_pelox_open_file(m, name, cases[i].json, &f);
    if (rc != cases[i].code) {
      fprintf(stderr, "config %s: code %d, expected %d\n", cases[i].json ? cases[i].json : "NULL", rc,
              cases[i].code);
      ++failures;
    }
    CHECK((rc == 0) == (f != NULL));
    if (f != NULL) zav_pelox_file_free(f);
  }
  {
    ZavPeloxFile* f = (ZavPeloxFile*)0x1;
    CHECK_EQ(zav_pelox_open_file(m, "Upper.Case", NULL, &f), -103);
    CHECK(f == NULL);
    CHECK_EQ(zav_pelox_open_file(m, "\xff", NULL, &f), -2);
    CHECK_EQ(zav_pelox_open_file(m, "", NULL, &f), -103);
    CHECK_EQ(zav_pelox_open_file(NULL, "a", NULL, &f), -1);
    CHECK_EQ(zav_pelox_open_file(m, NULL, NULL, &f), -1);
    CHECK_EQ(zav_pelox_open_file(m, "a", NULL, NULL), -1);
  }
  zav_pelox_free(m);
  /* Text that is not UTF-8 as the directory: memory-only too. */
  m = zav_pelox_new("\xff\xfe");
  {
    ZavPeloxFile* f = NULL;
    CHECK_EQ(zav_pelox_open_file(m, "p", "{\"persistent\":true}", &f), -103);
  }
  zav_pelox_free(m);
}

static void appends_and_reads(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavPeloxFile* a = open_or_null(m, "events", "{}");
  ZavPeloxFile* b = open_or_null(m, "events", "{\"retention_max_events\": 1}");
  uint64_t seq = 99;
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t three[3] = {0xde, 0xad, 0xff};
  CHECK_EQ(zav_pelox_file_append(a, three, 3, &seq), 0);
  CHECK_EQ(seq, 0);
  CHECK_EQ(zav_pelox_file_append(b, (const uint8_t*)"", 0, &seq), 0);
  CHECK_EQ(seq, 1);
  CHECK_EQ(zav_pelox_file_append(a, eight, 8, &seq), 0);
  CHECK_EQ(seq, 2);
  CHECK_EQ(zav_pelox_file_append(a, NULL, 0, &seq), -1);
  CHECK_EQ(zav_pelox_file_append(a, three, (size_t)1 << 63, &seq), -3);
  CHECK_EQ(seq, 2);
  CHECK_EQ(zav_pelox_file_len(b), 3);
  check_range(b, 0, 10, GOLDEN_RANGE);
  check_range(a, 1, 2, GOLDEN_EMPTY_EVENT);
  check_range(a, 5, 5, "[]");
  check_range(a, 7, 3, "[]");
  CHECK_EQ(zav_pelox_file_sync(a), 0);
  CHECK_EQ(zav_pelox_file_close(a), 0);
  CHECK_EQ(zav_pelox_file_close(b), 0);
  CHECK_EQ(zav_pelox_file_append(b, three, 3, &seq), -103);
  CHECK_EQ(seq, 2);
  check_range(a, 0, 10, GOLDEN_RANGE);
  zav_pelox_file_free(a);
  zav_pelox_file_free(b);
  zav_pelox_free(m);
}

static int next(ZavPeloxTail* t, uint32_t timeout_ms, char** json) {
  size_t len = 0;
  int rc = zav_pelox_tail_next(t, timeout_ms, json, &len);
  if (*json != NULL) CHECK_EQ(len, strlen(*json));
  else CHECK_EQ(len, 0);
  return rc;
}

static int next_seq(ZavPeloxTail* t, uint32_t timeout_ms, long long* seq) {
  char* json = NULL;
  int rc = next(t, timeout_ms, &json);
  *seq = -1;
  if (json != NULL) {
    CHECK(sscanf(json, "{\"seq\":%lld,", seq) == 1);
    zav_free_string(json);
  }
  return rc;
}

struct closer {
  ZavPeloxFile* f;
  ZavPeloxTail* t;
  int rc;
};

static void* wait_then_report(void* arg) {
  struct closer* c = arg;
  long long seq;
  c->rc = next_seq(c->t, 0, &seq);
  return NULL;
}

static void append_n(ZavPeloxFile* f, int n) {
  int i;
  for (i = 0; i < n; ++i) {
    uint64_t seq;
    uint8_t b = (uint8_t)i;
    CHECK_EQ(zav_pelox_file_append(f, &b, 1, &seq), 0);
  }
}

static void tails(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavPeloxFile* f = open_or_null(m, "tailed", NULL);
  ZavPeloxTail* t = NULL;
  char* json = (char*)0x1;
  long long seq;
  int i;
  uint64_t s;

  /* Empty file: a time-out, then the first append. */
  CHECK_EQ(zav_pelox_file_tail(f, 0, &t), 0);
  CHECK_EQ(next(t, 50, &json), 1);
  CHECK(json == NULL);
  CHECK_EQ(zav_pelox_file_append(f, (const uint8_t*)"abc", 3, &s), 0);
  CHECK_EQ(next(t, 0, &json), 0);
  if (json != NULL) {
    if (strcmp(json, GOLDEN_TAIL_EVENT) != 0) {
      fprintf(stderr, "tail: got %s\n", json);
      ++failures;
    }
    zav_free_string(json);
  }
  append_n(f, 2);
  for (i = 0; i < 2; ++i) {
    CHECK_EQ(next_seq(t, 0, &seq), 0);
    CHECK_EQ(seq, i + 1);
  }
  CHECK_EQ(next_seq(t, 20, &seq), 1);
  zav_pelox_tail_free(t);

  /* From the oldest retained event: the three in order. */
  CHECK_EQ(zav_pelox_file_tail(f, 0, &t), 0);
  for (i = 0; i < 3; ++i) {
    CHECK_EQ(next_seq(t, 1000, &seq), 0);
    CHECK_EQ(seq, i);
  }
  CHECK_EQ(next_seq(t, 20, &seq), 1);

  /* Closing the file ends a tail parked without a time-out. */
  {
    struct closer c = {f, t, -100};
    pthread_t th;
    CHECK_EQ(pthread_create(&th, NULL, wait_then_report, &c), 0);
    CHECK_EQ(zav_pelox_file_close(f), 0);
    pthread_join(th, NULL);
    CHECK_EQ(c.rc, 2);
    CHECK_EQ(next_seq(t, 0, &seq), 2);
    zav_pelox_tail_free(t);
  }
  /* A tail opened on a closed file ends at once. */
  CHECK_EQ(zav_pelox_file_tail(f, 0, &t), 0);
  CHECK_EQ(next_seq(t, 0, &seq), 2);
  zav_pelox_tail_free(t);
  zav_pelox_file_free(f);

  /* More retained events after the start than the buffer holds: lagged,
   * then ended. Exactly a buffer's worth is delivered whole. */
  f = open_or_null(m, "long", NULL);
  append_n(f, 1025);
  CHECK_EQ(zav_pelox_file_tail(f, 0, &t), 0);
  CHECK_EQ(next_seq(t, 0, &seq), -103);
  CHECK_EQ(next_seq(t, 0, &seq), 2);
  zav_pelox_tail_free(t);
  CHECK_EQ(zav_pelox_file_tail(f, 1, &t), 0);
  for (i = 1; i <= 1024; ++i) {
    if (next_seq(t, 1000, &seq) != 0 || seq != i) {
      CHECK_EQ(seq, i);
      break;
    }
  }
  CHECK_EQ(next_seq(t, 10, &seq), 1);
  zav_pelox_tail_free(t);
  zav_pelox_file_free(f);

  zav_pelox_free(m);
}

static void freed_handles(void) {
  ZavPelox* m = zav_pelox_new(NULL);
  ZavPeloxFile* f = open_or_null(m, "freed", NULL);
  ZavPeloxFile* out = (ZavPeloxFile*)0x1;
  ZavPeloxTail* t = NULL;
  ZavPeloxTail* tout = (ZavPeloxTail*)0x1;
  char* json = (char*)0x1;
  size_t len = 77;
  uint64_t seq = 42;
  CHECK_EQ(zav_pelox_file_tail(f, 0, &t), 0);
  zav_pelox_free(m);
  zav_pelox_free(m);
  /* The file outlives its manager's handle. */
  CHECK_EQ(zav_pelox_file_append(f, (const uint8_t*)"x", 1, &seq), 0);
  CHECK_EQ(zav_pelox_open_file(m, "freed", NULL, &out), -8);
  CHECK(out == NULL);
  zav_pelox_file_free(f);
  zav_pelox_file_free(f);
  /* The tail outlives the file's handle. */
  CHECK_EQ(next_seq(t, 1000, (long long*)&seq), 0);
  seq = 42;
  CHECK_EQ(zav_pelox_file_append(f, (const uint8_t*)"x", 1, &seq), -8);
  CHECK_EQ(seq, 42);
  CHECK_EQ(zav_pelox_file_len(f), 0);
  CHECK_EQ(zav_pelox_file_sync(f), -8);
  CHECK_EQ(zav_pelox_file_close(f), -8);
  CHECK_EQ(zav_pelox_file_read_range(f, 0, 9, &json, &len), -8);
  CHECK(json == (char*)0x1 && len == 77);
  CHECK_EQ(zav_pelox_file_tail(f, 0, &tout), -8);
  CHECK(tout == NULL);
  zav_pelox_tail_free(t);
  zav_pelox_tail_free(t);
  CHECK_EQ(zav_pelox_tail_next(t, 0, &json, &len), -8);
  CHECK(json == NULL && len == 0);
  /* Null handles. */
  CHECK_EQ(zav_pelox_file_len(NULL), 0);
  CHECK_EQ(zav_pelox_file_sync(NULL), -1);
  CHECK_EQ(zav_pelox_file_close(NULL), -1);
  json = (char*)0x1;
  CHECK_EQ(zav_pelox_tail_next(NULL, 0, &json, &len), -1);
  CHECK(json == (char*)0x1);
  zav_pelox_free(NULL);
  zav_pelox_file_free(NULL);
  zav_pelox_tail_free(NULL);
}

/* A writer killed with SIGKILL mid-stream: every seq it reported, after its
 * fsync-every-append returned, reads back after reopening. */
static void killed_writer(void) {
  char* dir = temp_dir();
  int fds[2];
  pid_t pid;
  FILE* in;
  long long last = -1;
  char line[64];
  int status = 0;
  ZavPelox* m;
  ZavPeloxFile* f;
  CHECK(dir != NULL);
  if (dir == NULL) return;
  CHECK_EQ(pipe(fds), 0);
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(ZAV_PELOX_CHILD, ZAV_PELOX_CHILD, dir, (char*)NULL);
    _exit(127);
  }
  close(fds[1]);
  in = fdopen(fds[0], "r");
  while (last < 199 && fgets(line, sizeof line, in) != NULL) last = atoll(line);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  CHECK(WIFSIGNALED(status));
  while (fgets(line, sizeof line, in) != NULL) last = atoll(line);
  fclose(in);
  CHECK(last >= 199);
  m = zav_pelox_new(dir);
  f = open_or_null(m, "crash.log", "{\"persistent\":true}");
  if (f != NULL) {
    char* json = NULL;
    size_t len = 0;
    CHECK(zav_pelox_file_len(f) >= (uint64_t)last + 1);
    CHECK_EQ(zav_pelox_file_read_range(f, (uint64_t)last, (uint64_t)last + 1, &json, &len), 0);
    CHECK(json != NULL && strncmp(json, "[{\"seq\":", 8) == 0 && atoll(json + 8) == last);
    zav_free_string(json);
    CHECK_EQ(zav_pelox_file_close(f), 0);
    zav_pelox_file_free(f);
  }
  zav_pelox_free(m);
  remove_tree(dir);
  free(dir);
}

/* Persistent files with the fsync policies: an interval near 2^64 ms is a
 * very long period, not one that wraps around to a short one. */
static void persistent_policies(void) {
  static const char* configs[] = {
      "{\"persistent\":true,\"fsync_interval_ms\":18446744073709551615}",
      "{\"persistent\":true,\"fsync_interval_ms\":5}",
      "{\"persistent\":true,\"fsync_every_n\":2}",
  };
  char* dir = temp_dir();
  ZavPelox* m;
  size_t i;
  CHECK(dir != NULL);
  if (dir == NULL) return;
  m = zav_pelox_new(dir);
  for (i = 0; i < sizeof configs / sizeof configs[0]; ++i) {
    char name[16];
    ZavPeloxFile* f;
    uint64_t seq = 0;
    snprintf(name, sizeof name, "p%u", (unsigned)i);
    f = open_or_null(m, name, configs[i]);
    if (f == NULL) continue;
    append_n(f, 3);
    CHECK_EQ(zav_pelox_file_sync(f), 0);
    CHECK_EQ(zav_pelox_file_append(f, (const uint8_t*)"z", 1, &seq), 0);
    CHECK_EQ(seq, 3);
    CHECK_EQ(zav_pelox_file_close(f), 0);
    zav_pelox_file_free(f);
  }
  zav_pelox_free(m);
  /* Reopened from disk by a new manager. */
  m = zav_pelox_new(dir);
  for (i = 0; i < sizeof configs / sizeof configs[0]; ++i) {
    char name[16];
    ZavPeloxFile* f;
    snprintf(name, sizeof name, "p%u", (unsigned)i);
    f = open_or_null(m, name, "{\"persistent\":true}");
    if (f == NULL) continue;
    CHECK_EQ(zav_pelox_file_len(f), 4);
    check_range(f, 3, 4, "[{\"seq\":3,\"payload_hex\":\"7a\",\"checksum\":" Z_CHECKSUM ",\"is_inline\":false}]");
    CHECK_EQ(zav_pelox_file_close(f), 0);
    zav_pelox_file_free(f);
  }
  zav_pelox_free(m);
  remove_tree(dir);
  free(dir);
}

void test_pelox(void) {
  configurations();
  appends_and_reads();
  tails();
  freed_handles();
  killed_writer();
  persistent_policies();
}
