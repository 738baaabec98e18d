/* Real mesh nodes on the loopback addresses for the C mesh tests. */
#ifndef ZAV_TESTS_C_MESH_NODES_H
#define ZAV_TESTS_C_MESH_NODES_H

#include <stdint.h>

#include "zav/zav.h"

#define MESH_PSK "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

typedef struct MeshNode {
  ZavZura* zura;
  char addr[64];
  char key[65];
  uint64_t id;
} MeshNode;

/* A node bound to `ip` on a free port (ports are tried until one binds);
 * 0 on success. */
int mesh_node_new(const char* ip, MeshNode* out);
/* `responder` accepts `initiator` on a thread while `initiator` connects;
 * both results, and the address the responder saw, are written. When
 * `junk_first` is set a short datagram is sent to the responder with socat
 * before the connect. */
void mesh_pair(MeshNode* initiator, MeshNode* responder, int junk_first, int32_t* connect_rc, int32_t* accept_rc,
               char* seen_addr, size_t seen_cap);
/* Polls `shard` (for at most ~20 s) until a poll's text holds `needle`;
 * that text is copied to `out`. 1 when found. */
int mesh_wait_events(MeshNode* n, uint16_t shard, const char* needle, char* out, size_t cap);
void mesh_sleep_ms(long ms);

#endif
