#define _POSIX_C_SOURCE 200809L
#include "mesh_nodes.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void mesh_sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int mesh_node_new(const char* ip, MeshNode* out) {
  /* Ports spread by process id so parallel test processes rarely meet. */
  int base = 20000 + (int)(getpid() % 20000);
  int i;
  for (i = 0; i < 64; ++i) {
    char cfg[256];
    char* key = NULL;
    size_t len = 0;
    int port = 20000 + (base - 20000 + i * 97) % 40000;
    snprintf(out->addr, sizeof out->addr, "%s:%d", ip, port);
    snprintf(cfg, sizeof cfg, "{\"bind_addr\":\"%s\",\"psk_hex\":\"%s\"}", out->addr, MESH_PSK);
    if (zav_zura_new(cfg, &out->zura) != 0) continue;
    if (zav_zura_public_key_hex(out->zura, &key, &len) != 0 || len != 64) return -1;
    memcpy(out->key, key, 65);
    zav_free_string(key);
    out->id = zav_zura_node_id(out->zura);
    return 0;
  }
  return -1;
}

typedef struct AcceptArgs {
  MeshNode* responder;
  uint64_t peer;
  int32_t rc;
  char* seen;
  size_t cap;
} AcceptArgs;

static void* accept_main(void* p) {
  AcceptArgs* a = (AcceptArgs*)p;
  char* addr = NULL;
  size_t len = 0;
  a->rc = zav_zura_accept(a->responder->zura, a->peer, &addr, &len);
  if (a->rc == 0) {
    snprintf(a->seen, a->cap, "%s", addr);
    zav_free_string(addr);
  }
  return NULL;
}

void mesh_pair(MeshNode* initiator, MeshNode* responder, int junk_first, int32_t* connect_rc, int32_t* accept_rc,
               char* seen_addr, size_t seen_cap) {
  pthread_t t;
  AcceptArgs a;
  a.responder = responder;
  a.peer = initiator->id;
  a.rc = 1;
  a.seen = seen_addr;
  a.cap = seen_cap;
  seen_addr[0] = '\0';
  pthread_create(&t, NULL, accept_main, &a);
  /* The accept reads the socket from its first attempt; datagrams sent
   * before it starts wait in the socket buffer all the same. */
  mesh_sleep_ms(50);
  if (junk_first) {
    char cmd[256];
    snprintf(cmd, sizeof cmd, "printf 'not a mesh packet' | socat -u - UDP-SENDTO:%s", responder->addr);
    if (system(cmd) != 0) fprintf(stderr, "socat failed\n");
  }
  *connect_rc = zav_zura_connect(initiator->zura, responder->addr, responder->key, responder->id);
  pthread_join(t, NULL);
  *accept_rc = a.rc;
}

int mesh_wait_events(MeshNode* n, uint16_t shard, const char* needle, char* out, size_t cap) {
  int i;
  for (i = 0; i < 2000; ++i) {
    char* text = NULL;
    size_t len = 0;
    if (zav_zura_recv_shard(n->zura, shard, 1000, &text, &len) != 0) return 0;
    if (strstr(text, needle) != NULL) {
      snprintf(out, cap, "%s", text);
      zav_free_string(text);
      return 1;
    }
    zav_free_string(text);
    mesh_sleep_ms(10);
  }
  return 0;
}
