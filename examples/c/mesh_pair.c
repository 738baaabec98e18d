/* Two mesh nodes on 127.0.0.1: one accepts, the other connects, opens a
 * stream and sends one event, which the first takes from its shard.
 *
 *   cc mesh_pair.c -lzav -lpthread && ./a.out
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zav/zav.h"

/* Both nodes must share this key; a real deployment reads it from a secret
 * store, never from source. */
#define PSK "5a6176206d657368207061697220646f6320657861706c65206b6579203031"

typedef struct Node {
  ZavZura* zura;
  char addr[32];
  char* key;
  uint64_t id;
} Node;

static int make_node(Node* n, int port_offset) {
  char cfg[256];
  size_t len = 0;
  int i;
  for (i = 0; i < 50; ++i) {
    int port = 30000 + (int)(getpid() % 10000) + port_offset + i * 13;
    snprintf(n->addr, sizeof n->addr, "127.0.0.1:%d", port);
    snprintf(cfg, sizeof cfg, "{\"bind_addr\":\"%s\",\"psk_hex\":\"%s00\"}", n->addr, PSK);
    if (zav_zura_new(cfg, &n->zura) == 0) break;
  }
  if (n->zura == NULL) return -1;
  if (zav_zura_public_key_hex(n->zura, &n->key, &len) != 0) return -1;
  n->id = zav_zura_node_id(n->zura);
  return 0;
}

typedef struct Accepting {
  Node* self;
  uint64_t peer;
  int rc;
} Accepting;

static void* accept_peer(void* p) {
  Accepting* a = (Accepting*)p;
  char* from = NULL;
  size_t len = 0;
  a->rc = zav_zura_accept(a->self->zura, a->peer, &from, &len);
  if (a->rc == 0) {
    printf("accepted a peer from %s\n", from);
    zav_free_string(from);
  }
  return NULL;
}

int main(void) {
  Node alice = {0}, bob = {0};
  Accepting acc;
  pthread_t t;
  ZavZuraStream* stream = NULL;
  const uint8_t* payloads[1] = {(const uint8_t*)"hello bob"};
  size_t lens[1] = {9};
  int i, found = 0, rc;
  struct timespec tick = {0, 10 * 1000 * 1000};

  if (make_node(&alice, 0) != 0 || make_node(&bob, 7) != 0) return 1;

  /* Bob accepts Alice before he starts; Alice connects. */
  acc.self = &bob;
  acc.peer = alice.id;
  acc.rc = -1;
  pthread_create(&t, NULL, accept_peer, &acc);
  rc = zav_zura_connect(alice.zura, bob.addr, bob.key, bob.id);
  pthread_join(t, NULL);
  if (rc != 0 || acc.rc != 0) {
    fprintf(stderr, "connect %d, accept %d\n", rc, acc.rc);
    return 1;
  }
  zav_zura_start(alice.zura);
  zav_zura_start(bob.zura);

  /* Stream 1 lands on Bob's shard 1 % 4. */
  if (zav_zura_open_stream(alice.zura, bob.id, 1, NULL, &stream) != 0) return 1;
  if (zav_zura_send(stream, payloads, lens, 1, alice.zura) != 0) return 1;
  for (i = 0; i < 2000 && !found; ++i) {
    char* events = NULL;
    size_t len = 0;
    if (zav_zura_recv_shard(bob.zura, 1, 100, &events, &len) != 0) return 1;
    if (strcmp(events, "[]") != 0) {
      printf("bob received %s\n", events);
      found = strstr(events, "\"payload_b64\":\"aGVsbG8gYm9i\"") != NULL;
    }
    zav_free_string(events);
    if (!found) nanosleep(&tick, NULL);
  }

  zav_zura_stream_free(stream);
  zav_zura_shutdown(alice.zura);
  zav_zura_shutdown(bob.zura);
  zav_free_string(alice.key);
  zav_free_string(bob.key);
  zav_zura_free(alice.zura);
  zav_zura_free(bob.zura);
  return found ? 0 : 1;
}
