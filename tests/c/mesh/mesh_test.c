/* The mesh node as a C host drives it: real UDP nodes on 127.0.0.1/.2/.3,
 * child processes killed with kill -9, and a child that exits with live
 * nodes. Run with one group name: lifecycle, mesh, silent, exit. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../check.h"
#include "mesh_nodes.h"

int failures = 0;
static const char* self_path;

#define CANARY 0xA5

static void hex32(const uint8_t* b, char* out) {
  int i;
  for (i = 0; i < 32; ++i) sprintf(out + 2 * i, "%02x", b[i]);
}

/* Replaces the value of every member `key` (a number or a string) with #,
 * in place, so a golden can hold the values a node assigns. */
static void mask(char* text, const char* key) {
  char pat[64];
  char* at;
  snprintf(pat, sizeof pat, "\"%s\":", key);
  for (at = strstr(text, pat); at != NULL; at = strstr(at, pat)) {
    char* v = at + strlen(pat);
    char* end = v;
    if (*end == '"') {
      ++end;
      while (*end != '\0' && *end != '"') ++end;
      if (*end == '"') ++end;
    } else {
      while (*end >= '0' && *end <= '9') ++end;
    }
    *v = '#';
    memmove(v + 1, end, strlen(end) + 1);
    at = v;
  }
}

/* ---- lifecycle ---- */

static void config_codes(void) {
  static const struct {
    const char* json;
    int32_t rc;
  } cases[] = {
      {"", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\"}", -3},
      {"{\"bind_addr\":\"localhost:9\",\"psk_hex\":\"" MESH_PSK "\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"abcd\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\",\"heartbeat_ms\":0}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\",\"subnet\":[]}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\",\"subnet\":[-1]}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\",\"try_port_mapping\":null}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\",\"heartbeat_ms\":1,\"heartbeat_ms\":2}", -3},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"} x", -3},
  };
  size_t i;
  ZavZura* z = (ZavZura*)0x1;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int32_t rc = zav_zura_new(cases[i].json, &z);
    if (rc != cases[i].rc) fprintf(stderr, "config %zu: %s\n", i, cases[i].json);
    CHECK_EQ(rc, cases[i].rc);
    CHECK(z == (ZavZura*)0x1);
  }
  CHECK_EQ(zav_zura_new("{\"bind_addr\":\"\xff\"}", &z), -2);
  CHECK_EQ(zav_zura_new(NULL, &z), -1);
  /* Timers at the largest value mean never: the node builds and starts. */
  CHECK_EQ(zav_zura_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK
                        "\",\"heartbeat_ms\":18446744073709551615,\"session_timeout_ms\":18446744073709551615,"
                        "\"capability_gc_interval_ms\":18446744073709551615}",
                        &z),
           0);
  CHECK_EQ(zav_zura_start(z), 0);
  CHECK_EQ(zav_zura_start(z), 0);
  CHECK_EQ(zav_zura_shutdown(z), 0);
  CHECK_EQ(zav_zura_shutdown(z), 0);
  zav_zura_free(z);
}

static void identity_queries(void) {
  const char* seeded = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK
                       "\",\"identity_seed_hex\":\"" MESH_PSK "\"}";
  ZavZura *a = NULL, *b = NULL, *c = NULL;
  uint8_t ea[32], eb[32], ec[32];
  char* key = NULL;
  size_t len = 0, i;
  CHECK_EQ(zav_zura_new(seeded, &a), 0);
  CHECK_EQ(zav_zura_new(seeded, &b), 0);
  CHECK_EQ(zav_zura_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}", &c), 0);
  CHECK_EQ(zav_zura_entity_id(a, ea), 0);
  CHECK_EQ(zav_zura_entity_id(b, eb), 0);
  CHECK_EQ(zav_zura_entity_id(c, ec), 0);
  CHECK(memcmp(ea, eb, 32) == 0);
  CHECK(memcmp(ea, ec, 32) != 0);
  CHECK_EQ(zav_zura_node_id(a), zav_zura_node_id(b));
  CHECK_EQ(zav_zura_public_key_hex(a, &key, &len), 0);
  CHECK_EQ(len, 64);
  for (i = 0; i < len; ++i) CHECK(strchr("0123456789abcdef", key[i]) != NULL);
  zav_free_string(key);
  zav_zura_free(a);
  zav_zura_free(b);
  zav_zura_free(c);
}

/* Every export on a freed node, stream and cell: the family's value, the
 * out-parameters untouched. */
static void freed_handles(void) {
  ZavZura* z = NULL;
  ZavZuraStream* s = (ZavZuraStream*)0x1;
  ZavZuraNodeRef* ref;
  ZavChannelConfigsRef* cref;
  uint8_t buf[32];
  char* text = (char*)0x1;
  size_t len = 77;
  const uint8_t* p[1] = {buf};
  size_t l[1] = {1};
  CHECK_EQ(zav_zura_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}", &z), 0);
  ref = zav_zura_arc_clone(z);
  cref = zav_zura_channel_configs_arc_clone(z);
  CHECK(ref != NULL && cref != NULL);
  zav_zura_free(z);
  zav_zura_free(z);
  memset(buf, CANARY, sizeof buf);
  CHECK_EQ(zav_zura_entity_id(z, buf), -8);
  CHECK(buf[0] == CANARY && buf[31] == CANARY);
  CHECK_EQ(zav_zura_node_id(z), 0);
  CHECK_EQ(zav_zura_public_key_hex(z, &text, &len), -8);
  CHECK(zav_zura_arc_clone(z) == NULL);
  CHECK(zav_zura_channel_configs_arc_clone(z) == NULL);
  CHECK_EQ(zav_zura_start(z), -8);
  CHECK_EQ(zav_zura_shutdown(z), -8);
  CHECK_EQ(zav_zura_connect(z, "127.0.0.1:9", MESH_PSK, 1), -8);
  CHECK_EQ(zav_zura_accept(z, 1, &text, &len), -8);
  CHECK_EQ(zav_zura_open_stream(z, 1, 1, NULL, &s), -8);
  CHECK(s == (ZavZuraStream*)0x1);
  CHECK_EQ(zav_zura_stream_stats(z, 1, 1, &text, &len), -8);
  CHECK_EQ(zav_zura_recv_shard(z, 0, 10, &text, &len), -8);
  CHECK_EQ(zav_zura_publish(z, "a", NULL, 0, NULL, &text, &len), -8);
  CHECK_EQ(zav_zura_register_channel(z, "{\"name\":\"a\"}"), -8);
  CHECK_EQ(zav_register_channel(z, "a", 0), 99);
  CHECK_EQ(zav_zura_subscribe_channel(z, 1, "a"), -8);
  CHECK_EQ(zav_zura_unsubscribe_channel(z, 1, "a"), -8);
  CHECK_EQ(zav_zura_subscribe_channel_with_token(z, 1, "a", buf, 169), -8);
  CHECK(text == (char*)0x1 && len == 77);
  /* The cells keep what they own past the handle; a second free of either,
   * and a free of a null cell, do nothing. */
  zav_zura_arc_free(ref);
  zav_zura_arc_free(ref);
  zav_zura_channel_configs_arc_free(cref);
  zav_zura_channel_configs_arc_free(cref);
  zav_zura_arc_free(NULL);
  zav_zura_channel_configs_arc_free(NULL);
  /* Null handles. */
  CHECK_EQ(zav_zura_node_id(NULL), 0);
  CHECK_EQ(zav_zura_entity_id(NULL, buf), -1);
  CHECK_EQ(zav_zura_start(NULL), -1);
  CHECK_EQ(zav_zura_close_stream(NULL), -1);
  CHECK_EQ(zav_zura_send(NULL, p, l, 1, z), -1);
  zav_zura_free(NULL);
  zav_zura_stream_free(NULL);
}

typedef struct Racer {
  ZavZura* z;
  uint64_t id;
  int bad;
} Racer;

static void* race_node_id(void* p) {
  Racer* r = (Racer*)p;
  int i;
  for (i = 0; i < 20000; ++i) {
    uint64_t got = zav_zura_node_id(r->z);
    if (got != r->id && got != 0) r->bad = 1;
    if (got == 0) break;
  }
  return NULL;
}

static void free_racing_queries(void) {
  enum { N = 4 };
  ZavZura* z = NULL;
  pthread_t t[N];
  Racer r[N];
  int i;
  CHECK_EQ(zav_zura_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" MESH_PSK "\"}", &z), 0);
  for (i = 0; i < N; ++i) {
    r[i].z = z;
    r[i].id = zav_zura_node_id(z);
    r[i].bad = 0;
    pthread_create(&t[i], NULL, race_node_id, &r[i]);
  }
  zav_zura_free(z);
  for (i = 0; i < N; ++i) {
    pthread_join(t[i], NULL);
    CHECK(!r[i].bad);
  }
  CHECK_EQ(zav_zura_node_id(z), 0);
}

static void lifecycle(void) {
  config_codes();
  identity_queries();
  freed_handles();
  free_racing_queries();
}

/* ---- three nodes ---- */

static MeshNode n1, n2, n3;

static int32_t send1(ZavZuraStream* s, const char* payload, size_t n, ZavZura* via) {
  const uint8_t* p[1];
  size_t l[1];
  p[0] = (const uint8_t*)payload;
  l[0] = n;
  return zav_zura_send(s, p, l, 1, via);
}

static void python_b64(const char* payload, char* out, size_t cap) {
  char cmd[512];
  FILE* f;
  snprintf(cmd, sizeof cmd, "python3 -c 'import base64,sys; print(base64.b64encode(sys.argv[1].encode()).decode())' '%s'",
           payload);
  f = popen(cmd, "r");
  out[0] = '\0';
  if (f == NULL) return;
  if (fgets(out, (int)cap, f) != NULL) out[strcspn(out, "\n")] = '\0';
  pclose(f);
}

static void connect_three(void) {
  int32_t crc, arc;
  char seen[64];
  char* text = (char*)0x1;
  size_t len = 0;
  CHECK_EQ(mesh_node_new("127.0.0.1", &n1), 0);
  CHECK_EQ(mesh_node_new("127.0.0.2", &n2), 0);
  CHECK_EQ(mesh_node_new("127.0.0.3", &n3), 0);
  /* Malformed peers are refused before anything is sent. */
  CHECK_EQ(zav_zura_connect(n1.zura, "localhost:9", n2.key, n2.id), -111);
  CHECK_EQ(zav_zura_connect(n1.zura, " 127.0.0.2:9", n2.key, n2.id), -111);
  CHECK_EQ(zav_zura_connect(n1.zura, "127.0.0.2:70000", n2.key, n2.id), -111);
  CHECK_EQ(zav_zura_connect(n1.zura, n2.addr, "abc", n2.id), -111);
  CHECK_EQ(zav_zura_connect(n1.zura, "\xff", "g", n2.id), -2);
  CHECK_EQ(zav_zura_accept(n1.zura, 1, &text, NULL), -1);

  mesh_pair(&n1, &n2, 0, &crc, &arc, seen, sizeof seen);
  CHECK_EQ(crc, 0);
  CHECK_EQ(arc, 0);
  CHECK(strncmp(seen, "127.0.0.1:", 10) == 0 && strcmp(seen + 10, strchr(n1.addr, ':') + 1) == 0);
  /* The junk datagram during this accept is skipped. */
  mesh_pair(&n1, &n3, 1, &crc, &arc, seen, sizeof seen);
  CHECK_EQ(crc, 0);
  CHECK_EQ(arc, 0);
  CHECK(strncmp(seen, "127.0.0.1:", 10) == 0);
  CHECK_EQ(zav_zura_start(n1.zura), 0);
  CHECK_EQ(zav_zura_start(n2.zura), 0);
  CHECK_EQ(zav_zura_accept(n1.zura, 9, &text, &len), -114);
  CHECK(text == (char*)0x1);
}

static void streams(void) {
  ZavZuraStream *s = NULL, *small = NULL, *again = NULL;
  char got[8192], want[512], b64[128];
  char* text = NULL;
  size_t len = 0;
  const uint8_t* none[2] = {NULL, NULL};
  size_t lens[2] = {0, 5};
  char big[120];
  int32_t rc;
  memset(big, 'x', sizeof big);

  CHECK_EQ(zav_zura_open_stream(n1.zura, 12345, 1, NULL, &s), -111);
  CHECK_EQ(zav_zura_open_stream(n1.zura, n2.id, 1, "{\"reliability\":\"Reliable\"}", &s), -114);
  CHECK_EQ(zav_zura_open_stream(n1.zura, n2.id, 1, "{\"fairness_weight\":256}", &s), -3);
  CHECK_EQ(zav_zura_open_stream(n1.zura, n2.id, 5, NULL, &s), 0);
  CHECK_EQ(zav_zura_open_stream(n1.zura, n2.id, 5, "[\"reliable\",null,0]", &again), 0);

  /* Statistics: unknown is null; a known stream has the ten keys. */
  CHECK_EQ(zav_zura_stream_stats(n1.zura, n2.id, 999, &text, &len), 0);
  CHECK(strcmp(text, "null") == 0 && len == 4);
  zav_free_string(text);
  CHECK_EQ(zav_zura_stream_stats(n1.zura, n2.id, 5, &text, &len), 0);
  mask(text, "last_activity_ns");
  CHECK(strcmp(text,
               "{\"tx_seq\":0,\"rx_seq\":0,\"inbound_pending\":0,\"last_activity_ns\":#,\"active\":true,"
               "\"backpressure_events\":0,\"tx_credit_remaining\":65536,\"tx_window\":65536,"
               "\"credit_grants_received\":0,\"credit_grants_sent\":0}") == 0);
  if (failures) fprintf(stderr, "stats: %s\n", text);
  zav_free_string(text);

  /* A malformed entry sends nothing; a stream with another node's handle
   * gives -10. */
  CHECK_EQ(zav_zura_send(s, none, lens, 2, n1.zura), -1);
  CHECK_EQ(send1(s, "hello", 5, n3.zura), -10);
  CHECK_EQ(send1(s, "hello mesh", 10, n1.zura), 0);
  python_b64("hello mesh", b64, sizeof b64);
  snprintf(want, sizeof want, "\"payload_b64\":\"%s\",", b64);
  CHECK(mesh_wait_events(&n2, 5 % 4, want, got, sizeof got));
  /* One event; the id and time are the node's. */
  mask(got, "id");
  mask(got, "insertion_ts");
  CHECK(strcmp(got, "[{\"id\":#,\"payload_b64\":\"aGVsbG8gbWVzaA==\",\"insertion_ts\":#,\"shard_id\":1}]") == 0);
  if (failures) fprintf(stderr, "events: %s\n", got);
  CHECK(strcmp(b64, "aGVsbG8gbWVzaA==") == 0);
  /* Taken events are gone; a limit of 0 takes nothing. */
  CHECK_EQ(zav_zura_recv_shard(n2.zura, 1, 0, &text, &len), 0);
  CHECK(strcmp(text, "[]") == 0);
  zav_free_string(text);
  CHECK_EQ(zav_zura_recv_shard(n2.zura, 1, 10, &text, &len), 0);
  CHECK(strcmp(text, "[]") == 0);
  zav_free_string(text);

  /* A full window: n3 is not started, so no credit ever comes back. */
  CHECK_EQ(zav_zura_open_stream(n1.zura, n3.id, 7, "{\"window_bytes\":300}", &small), 0);
  CHECK_EQ(send1(small, big, sizeof big, n1.zura), 0);
  CHECK_EQ(send1(small, big, sizeof big, n1.zura), -112);
  {
    const uint8_t* p[1] = {(const uint8_t*)big};
    size_t l[1] = {sizeof big};
    CHECK_EQ(zav_zura_send_with_retry(small, p, l, 1, 0, n1.zura), -112);
    CHECK_EQ(zav_zura_send_with_retry(small, p, l, 1, 3, n1.zura), -112);
  }
  CHECK_EQ(zav_zura_stream_stats(n1.zura, n3.id, 7, &text, &len), 0);
  CHECK(strstr(text, "\"backpressure_events\":") != NULL && strstr(text, "\"tx_window\":300,") != NULL);
  zav_free_string(text);

  /* Release and close: late use -8, release twice harmless. */
  CHECK_EQ(zav_zura_close_stream(again), 0);
  CHECK_EQ(zav_zura_close_stream(again), -8);
  zav_zura_stream_free(again);
  rc = send1(again, "x", 1, n1.zura);
  CHECK_EQ(rc, -8);
  zav_zura_stream_free(small);
  zav_zura_stream_free(s);
  zav_zura_stream_free(s);
}

/* The child's standard output and error are read through *out_fd, its standard input
 * written through *in_fd. The forked child runs exec at once and touches
 * none of this process's threads or locks. */
static pid_t spawn_child(const char* mode, int* out_fd, int* in_fd, const char* arg) {
  int o[2], i[2];
  pid_t pid;
  if (pipe(o) != 0 || pipe(i) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(o[1], 2);
    dup2(i[0], 0);
    close(o[0]);
    close(i[1]);
    execl(self_path, self_path, mode, arg, (char*)NULL);
    _exit(127);
  }
  close(o[1]);
  close(i[0]);
  *out_fd = o[0];
  *in_fd = i[1];
  return pid;
}

static int read_line(int fd, char* buf, size_t cap) {
  size_t n = 0;
  while (n + 1 < cap) {
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    buf[n++] = c;
  }
  buf[n] = '\0';
  return (int)n;
}

/* Waits for the child at most ~60 s; its exit status, or -1 when it hung
 * (it is then killed). */
static int wait_child(pid_t pid) {
  int i, status = 0;
  for (i = 0; i < 6000; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    mesh_sleep_ms(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

static void channels_and_publish(void) {
  ZavIdentity* root = NULL;
  uint8_t root_id[32], n2_entity[32];
  char root_hex[65], cfg[512], line[256];
  uint8_t* token = NULL;
  size_t token_len = 0;
  char* text = NULL;
  size_t len = 0;
  int fd = -1, in_fd = -1;
  pid_t child;
  char child_addr[64], child_key[65];
  unsigned long long child_id = 0;
  static const char* policies[] = {"best_effort", "collect", "fail_fast"};
  size_t i;

  CHECK_EQ(zav_identity_generate(&root), 0);
  CHECK_EQ(zav_identity_entity_id(root, root_id), 0);
  hex32(root_id, root_hex);
  CHECK_EQ(zav_zura_entity_id(n2.zura, n2_entity), 0);

  /* Registration codes. */
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{}"), -3);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{\"name\":\"Bad\"}"), -115);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{\"name\":\"a\",\"visibility\":\"Global\"}"), -115);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{\"name\":\"a\",\"token_roots\":[\"abcd\"]}"), -115);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{\"name\":\"a\",\"priority\":256}"), -3);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "{\"name\":\"a\",\"subscribe_caps\":{\"require_modalities\":[\"smell\"]}}"),
           -3);
  CHECK_EQ(zav_zura_register_channel(n1.zura, "[\"a\",null,null,null,null,null,null,null,null]"), 0);
  CHECK_EQ(zav_zura_register_channel(
               n1.zura, "{\"name\":\"caps\",\"subscribe_caps\":[[],[],[],null,null,\"NVIDIA\",null,null]}"),
           0);
  CHECK_EQ(zav_register_channel(n1.zura, "news", 0), 0);
  CHECK_EQ(zav_register_channel(n1.zura, "news", 4), 99);
  CHECK_EQ(zav_register_channel(n1.zura, "News", 0), 99);
  snprintf(cfg, sizeof cfg, "{\"name\":\"secure\",\"token_roots\":[\"%s\"]}", root_hex);
  CHECK_EQ(zav_zura_register_channel(n1.zura, cfg), 0);

  /* Subscriptions from n2 to n1. */
  CHECK_EQ(zav_zura_subscribe_channel(n2.zura, n1.id, "Upper"), -115);
  CHECK_EQ(zav_zura_subscribe_channel(n2.zura, n1.id, "unregistered"), -115);
  CHECK_EQ(zav_zura_subscribe_channel(n2.zura, 424242, "news"), -115);
  CHECK_EQ(zav_zura_subscribe_channel(n2.zura, n1.id, "secure"), -116);
  CHECK_EQ(zav_identity_issue_token(root, n2_entity, 32, "[\"subscribe\"]", "secure", 600, 0, &token, &token_len), 0);
  CHECK_EQ(token_len, 169);
  CHECK_EQ(zav_zura_subscribe_channel_with_token(n2.zura, n1.id, "secure", token, 168), -121);
  CHECK_EQ(zav_zura_subscribe_channel_with_token(n2.zura, n1.id, "secure", NULL, 169), -1);
  CHECK_EQ(zav_zura_subscribe_channel_with_token(n2.zura, n1.id, "secure", token, (size_t)1 << 63), -3);
  /* A valid token is honoured only for a subscriber whose announcement
   * the publisher holds (the C++ channel test covers it); without one the
   * publisher refuses as unauthorized. */
  CHECK_EQ(zav_zura_subscribe_channel_with_token(n2.zura, n1.id, "secure", token, token_len), -116);
  CHECK_EQ(zav_zura_unsubscribe_channel(n2.zura, n1.id, "secure"), 0);
  CHECK_EQ(zav_zura_unsubscribe_channel(n2.zura, n1.id, "news"), 0);
  zav_free_bytes(token, token_len);
  zav_identity_free(root);

  /* Publish: no subscribers, then n2 and a child killed with kill -9. */
  CHECK_EQ(zav_zura_publish(n1.zura, "news", NULL, 0, NULL, &text, &len), 0);
  CHECK(strcmp(text, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}") == 0);
  zav_free_string(text);
  CHECK_EQ(zav_zura_publish(n1.zura, "News", NULL, 0, NULL, &text, &len), -115);
  CHECK_EQ(zav_zura_publish(n1.zura, "news", NULL, 0, "{\"on_failure\":\"besteffort\"}", &text, &len), -115);
  CHECK_EQ(zav_zura_publish(n1.zura, "news", NULL, 1, NULL, &text, &len), -1);
  CHECK_EQ(zav_zura_subscribe_channel(n2.zura, n1.id, "news"), 0);

  snprintf(line, sizeof line, "%llu", (unsigned long long)n1.id);
  child = spawn_child("subscriber", &fd, &in_fd, line);
  CHECK(child > 0);
  read_line(fd, line, sizeof line);
  CHECK(sscanf(line, "%63s %64s %llu", child_addr, child_key, &child_id) == 3);
  CHECK_EQ(zav_zura_connect(n1.zura, child_addr, child_key, (uint64_t)child_id), 0);
  /* The child subscribes once the publisher holds its session. */
  CHECK(write(in_fd, "go\n", 3) == 3);
  read_line(fd, line, sizeof line);
  CHECK(strcmp(line, "subscribed") == 0);
  CHECK_EQ(zav_zura_publish(n1.zura, "news", (const uint8_t*)"hi", 2, NULL, &text, &len), 0);
  CHECK(strcmp(text, "{\"attempted\":2,\"delivered\":2,\"errors\":[]}") == 0);
  zav_free_string(text);
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  close(fd);
  close(in_fd);

  for (i = 0; i < sizeof policies / sizeof policies[0]; ++i) {
    char conf[128], cmd[512];
    FILE* jq;
    snprintf(conf, sizeof conf, "{\"on_failure\":\"%s\"}", policies[i]);
    CHECK_EQ(zav_zura_publish(n1.zura, "news", (const uint8_t*)"hi", 2, conf, &text, &len), 0);
    CHECK(strcmp(text, "{\"attempted\":2,\"delivered\":2,\"errors\":[]}") == 0);
    if (strcmp(text, "{\"attempted\":2,\"delivered\":2,\"errors\":[]}") != 0) fprintf(stderr, "report: %s\n", text);
    snprintf(cmd, sizeof cmd, "printf '%%s' '%s' | jq -c keys_unsorted", text);
    jq = popen(cmd, "r");
    line[0] = '\0';
    if (jq != NULL) {
      if (fgets(line, sizeof line, jq) == NULL) line[0] = '\0';
      pclose(jq);
    }
    CHECK(strcmp(line, "[\"attempted\",\"delivered\",\"errors\"]\n") == 0);
    zav_free_string(text);
  }
}

/* The subscriber child: a node on 127.0.0.3 that prints its address, key
 * and id, accepts the publisher (whose id it was given), starts,
 * subscribes to "news" and waits to be killed. */
static int subscriber_child(const char* publisher_id) {
  MeshNode me;
  char* from = NULL;
  char go[8];
  size_t len = 0;
  unsigned long long pub = 0;
  if (sscanf(publisher_id, "%llu", &pub) != 1) return 3;
  if (mesh_node_new("127.0.0.3", &me) != 0) return 2;
  printf("%s %s %llu\n", me.addr, me.key, (unsigned long long)me.id);
  fflush(stdout);
  if (zav_zura_accept(me.zura, (uint64_t)pub, &from, &len) != 0) return 6;
  zav_free_string(from);
  if (zav_zura_start(me.zura) != 0) return 4;
  if (fgets(go, sizeof go, stdin) == NULL) return 7;
  if (zav_zura_subscribe_channel(me.zura, (uint64_t)pub, "news") != 0) return 5;
  printf("subscribed\n");
  fflush(stdout);
  for (;;) mesh_sleep_ms(1000);
}

/* A child that returns from main with two live nodes and open streams. */
static int exit_child(void) {
  MeshNode a, b;
  int32_t crc, arc;
  char seen[64];
  ZavZuraStream* s = NULL;
  if (mesh_node_new("127.0.0.1", &a) != 0 || mesh_node_new("127.0.0.2", &b) != 0) return 2;
  mesh_pair(&a, &b, 0, &crc, &arc, seen, sizeof seen);
  if (crc != 0 || arc != 0) return 3;
  if (zav_zura_start(a.zura) != 0 || zav_zura_start(b.zura) != 0) return 4;
  if (zav_zura_open_stream(a.zura, b.id, 3, NULL, &s) != 0) return 5;
  if (send1(s, "bye", 3, a.zura) != 0) return 6;
  return 0;
}

/* A thread that touched a static object the exit destroyed shows as a
 * message or a signal only now and then: several children, and not one
 * byte of output from any. */
static void exit_with_live_nodes(void) {
  int round;
  for (round = 0; round < 8; ++round) {
    int fd = -1, in_fd = -1;
    char out[256];
    pid_t pid = spawn_child("exit-child", &fd, &in_fd, "");
    CHECK(pid > 0);
    CHECK_EQ(wait_child(pid), 0);
    CHECK_EQ(read_line(fd, out, sizeof out), 0);
    if (out[0] != '\0') fprintf(stderr, "child said: %s\n", out);
    close(fd);
    close(in_fd);
  }
}

static void silent_peer(void) {
  MeshNode a;
  char addr[64];
  CHECK_EQ(mesh_node_new("127.0.0.1", &a), 0);
  /* A bound port that never answers: our own second node, never started
   * and never accepting. */
  {
    MeshNode quiet;
    CHECK_EQ(mesh_node_new("127.0.0.2", &quiet), 0);
    snprintf(addr, sizeof addr, "%s", quiet.addr);
    CHECK_EQ(zav_zura_connect(a.zura, addr, quiet.key, quiet.id), -111);
  }
}

int main(int argc, char** argv) {
  const char* group = argc > 1 ? argv[1] : "lifecycle";
  self_path = argv[0];
  if (strcmp(group, "subscriber") == 0) return subscriber_child(argc > 2 ? argv[2] : "");
  if (strcmp(group, "exit-child") == 0) return exit_child();
  if (strcmp(group, "lifecycle") == 0) {
    lifecycle();
  } else if (strcmp(group, "mesh") == 0) {
    connect_three();
    if (failures == 0) streams();
    if (failures == 0) channels_and_publish();
  } else if (strcmp(group, "exit") == 0) {
    exit_with_live_nodes();
  } else if (strcmp(group, "silent") == 0) {
    silent_peer();
  } else {
    fprintf(stderr, "unknown group %s\n", group);
    return 2;
  }
  if (failures == 0) printf("mesh %s: all checks passed\n", group);
  return failures == 0 ? 0 : 1;
}
