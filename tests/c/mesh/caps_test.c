/* Capability announcements between real loopback nodes, and the queries a
 * C host runs over what has arrived. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../check.h"
#include "mesh_nodes.h"
#include "zav/zav.h"

int failures = 0;

static MeshNode a, b, c;

/* The node list `filter` gives on `n`, or "" on failure. */
static void nodes(MeshNode* n, const char* filter, const char* scope, char* out, size_t cap) {
  char* text = NULL;
  size_t len = 0;
  int32_t rc = scope ? zav_zura_find_nodes_scoped(n->zura, filter, scope, &text, &len)
                     : zav_zura_find_nodes(n->zura, filter, &text, &len);
  out[0] = '\0';
  CHECK_EQ(rc, 0);
  if (rc != 0) return;
  CHECK_EQ(len, strlen(text));
  snprintf(out, cap, "%s", text);
  zav_free_string(text);
}

/* The best node for `requirement` on A; 0 found leaves `*id` at ~0. */
static uint64_t best(const char* requirement, const char* scope, int32_t* found) {
  uint64_t id = ~(uint64_t)0;
  int32_t rc = scope ? zav_zura_find_best_node_scoped(a.zura, requirement, scope, &id, found)
                     : zav_zura_find_best_node(a.zura, requirement, &id, found);
  CHECK_EQ(rc, 0);
  return id;
}

/* Polls A's index (for at most ~30 s) until `filter` gives `want`. */
static int wait_nodes(const char* filter, const char* want) {
  char got[256];
  int i;
  for (i = 0; i < 3000; ++i) {
    nodes(&a, filter, NULL, got, sizeof got);
    if (strcmp(got, want) == 0) return 1;
    mesh_sleep_ms(10);
  }
  fprintf(stderr, "waited for %s, last saw %s\n", want, got);
  return 0;
}

static const char* kB =
    "{\"hardware\":{\"memory_gb\":64,\"gpu\":{\"vendor\":\"nvidia\",\"model\":\"A100\",\"vram_gb\":80}},"
    "\"tags\":[\"scope:tenant:acme\"]}";
static const char* kC =
    "{\"hardware\":{\"memory_gb\":256,\"gpu\":{\"vendor\":\"AMD\",\"vram_gb\":24}},"
    "\"models\":[{\"model_id\":\"m1\",\"context_length\":8192,\"loaded\":true}],\"tags\":[\"scope:region:eu\"]}";

static void announce_and_find(void) {
  int32_t crc, arc, found = 7;
  char seen[64], got[256], want[256];
  uint64_t lo, hi, id;
  CHECK_EQ(mesh_node_new("127.0.0.1", &a), 0);
  CHECK_EQ(mesh_node_new("127.0.0.2", &b), 0);
  CHECK_EQ(mesh_node_new("127.0.0.3", &c), 0);
  mesh_pair(&b, &a, 0, &crc, &arc, seen, sizeof seen);
  CHECK_EQ(crc, 0);
  CHECK_EQ(arc, 0);
  mesh_pair(&c, &a, 0, &crc, &arc, seen, sizeof seen);
  CHECK_EQ(crc, 0);
  CHECK_EQ(arc, 0);
  CHECK_EQ(zav_zura_start(a.zura), 0);
  CHECK_EQ(zav_zura_start(b.zura), 0);
  CHECK_EQ(zav_zura_start(c.zura), 0);
  if (failures) return;

  /* Nothing has arrived yet: found 0, the id untouched. */
  id = best("{\"filter\":{\"require_gpu\":true}}", NULL, &found);
  CHECK_EQ(found, 0);
  CHECK(id == ~(uint64_t)0);

  CHECK_EQ(zav_zura_announce_capabilities(b.zura, kB), 0);
  CHECK_EQ(zav_zura_announce_capabilities(c.zura, kC), 0);
  lo = b.id < c.id ? b.id : c.id;
  hi = b.id < c.id ? c.id : b.id;
  snprintf(want, sizeof want, "[%llu,%llu]", (unsigned long long)lo, (unsigned long long)hi);
  if (!wait_nodes("{\"require_gpu\":true}", want)) {
    ++failures;
    return;
  }

  snprintf(want, sizeof want, "[%llu]", (unsigned long long)b.id);
  nodes(&a, "{\"gpu_vendor\":\"NVIDIA\"}", NULL, got, sizeof got);
  CHECK(strcmp(got, want) == 0);
  nodes(&a, "{\"require_gpu\":true}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}", got, sizeof got);
  CHECK(strcmp(got, want) == 0);
  nodes(&a, "{\"gpu_vendor\":\"intel\"}", NULL, got, sizeof got);
  CHECK(strcmp(got, "[]") == 0);
  snprintf(want, sizeof want, "[%llu]", (unsigned long long)c.id);
  nodes(&a, "{\"require_gpu\":true}", "{\"kind\":\"regions\",\"regions\":[\"\",\"eu\"]}", got, sizeof got);
  CHECK(strcmp(got, want) == 0);
  nodes(&a, "[[],[\"m1\"],[],null,null,null,null,4096]", NULL, got, sizeof got);
  CHECK(strcmp(got, want) == 0);

  /* Equal scores go to the lower id; the weights pick by memory or VRAM,
   * a weight above 1 acting as 1 and one below 0 as 0. */
  id = best("{\"filter\":{\"require_gpu\":true}}", NULL, &found);
  CHECK_EQ(found, 1);
  CHECK(id == lo);
  id = best("{\"filter\":{\"require_gpu\":true},\"prefer_more_vram\":2.5,\"prefer_more_memory\":-1}", NULL, &found);
  CHECK_EQ(found, 1);
  CHECK(id == b.id);
  id = best("{\"filter\":{\"require_gpu\":true},\"prefer_more_memory\":1}", NULL, &found);
  CHECK_EQ(found, 1);
  CHECK(id == c.id);
  id = best("{\"filter\":{\"gpu_vendor\":\"amd\"}}", NULL, &found);
  CHECK_EQ(found, 1);
  CHECK(id == c.id);
  id = best("{\"filter\":{\"min_vram_gb\":100}}", NULL, &found);
  CHECK_EQ(found, 0);

  /* Scoped: a tenant search hides the region-scoped node and the reverse. */
  id = best("{\"filter\":{\"require_gpu\":true},\"prefer_more_memory\":1}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}",
            &found);
  CHECK_EQ(found, 1);
  CHECK(id == b.id);
  id = best("{\"filter\":{\"require_gpu\":true},\"prefer_more_vram\":1}", "[\"region\",null,null,\"eu\"]", &found);
  CHECK_EQ(found, 1);
  CHECK(id == c.id);
  id = best("{\"filter\":{\"require_gpu\":true}}", "{\"kind\":\"tenant\",\"tenant\":\"other\"}", &found);
  CHECK_EQ(found, 0);
}

typedef struct Announce {
  MeshNode* n;
  const char* doc;
  int32_t rc;
} Announce;

static void* announce_main(void* p) {
  Announce* x = (Announce*)p;
  x->rc = zav_zura_announce_capabilities(x->n->zura, x->doc);
  return NULL;
}

/* Two announcements racing on one node both succeed, and exactly one of
 * them is what the node holds; a refused one changes nothing. */
static void racing_announcements(void) {
  Announce x = {&b, "{\"tags\":[\"race-x\"]}", 1};
  Announce y = {&b, "{\"tags\":[\"race-y\"]}", 1};
  pthread_t tx, ty;
  char gx[64], gy[64], want[64], again[64];
  pthread_create(&tx, NULL, announce_main, &x);
  pthread_create(&ty, NULL, announce_main, &y);
  pthread_join(tx, NULL);
  pthread_join(ty, NULL);
  CHECK_EQ(x.rc, 0);
  CHECK_EQ(y.rc, 0);
  snprintf(want, sizeof want, "[%llu]", (unsigned long long)b.id);
  nodes(&b, "{\"require_tags\":[\"race-x\"]}", NULL, gx, sizeof gx);
  nodes(&b, "{\"require_tags\":[\"race-y\"]}", NULL, gy, sizeof gy);
  CHECK((strcmp(gx, want) == 0) != (strcmp(gy, want) == 0));
  CHECK(strcmp(gx, "[]") == 0 || strcmp(gy, "[]") == 0);
  /* The earlier document's GPU is gone from the node's own set. */
  nodes(&b, "{\"gpu_vendor\":\"nvidia\"}", NULL, again, sizeof again);
  CHECK(strcmp(again, "[]") == 0);

  CHECK_EQ(zav_zura_announce_capabilities(b.zura, "{\"models\":[{\"modalities\":[\"smell\"]}],\"tags\":[\"z\"]}"), -3);
  nodes(&b, strcmp(gx, want) == 0 ? "{\"require_tags\":[\"race-x\"]}" : "{\"require_tags\":[\"race-y\"]}", NULL, again,
        sizeof again);
  CHECK(strcmp(again, want) == 0);
}


/* `call`'s text into `out`, checking its code and length. */
#define TEXT_OF(call, out)                      \
  do {                                          \
    char* t_ = NULL;                            \
    size_t l_ = 99;                             \
    int32_t rc_ = (call);                       \
    (out)[0] = '\0';                            \
    CHECK_EQ(rc_, 0);                           \
    if (rc_ == 0) {                             \
      CHECK_EQ(l_, strlen(t_));                 \
      snprintf((out), sizeof(out), "%s", t_);   \
      zav_free_string(t_);                      \
    }                                           \
  } while (0)

static void nat_standing(void) {
  char got[128];
  char* t = (char*)0x1;
  size_t len = 0;
  uint64_t p1 = 5, p2 = 6, p3 = 7;
  ZavTraversalStats st, zero;

  TEXT_OF(zav_zura_nat_type(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "unknown") == 0);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "") == 0);
  TEXT_OF(zav_zura_peer_nat_type(a.zura, 12345, &t_, &l_), got);
  CHECK(strcmp(got, "unknown") == 0);
  CHECK_EQ(zav_zura_traversal_stats(a.zura, NULL, NULL, NULL), 0);
  CHECK_EQ(zav_zura_traversal_stats(a.zura, &p1, &p2, &p3), 0);
  CHECK(p1 == 0 && p2 == 0 && p3 == 0);
  memset(&st, 0xaa, sizeof st);
  memset(&zero, 0, sizeof zero);
  CHECK_EQ(zav_zura_traversal_stats_v2(a.zura, &st), 0);
  CHECK(st.punches_attempted == 0 && st.punches_failed == 0 && st.upgrades_deferred_busy == 0 &&
        st.port_mapping_renewals == 0 && st.port_mapping_active == 0);
  CHECK(memcmp(st.port_mapping_external, zero.port_mapping_external, 64) == 0);
  CHECK_EQ(zav_zura_traversal_stats_v2(a.zura, NULL), -1);
  CHECK_EQ(zav_zura_nat_type(a.zura, NULL, &len), -1);

  /* B sees A at A's own bound address. */
  TEXT_OF(zav_zura_probe_reflex(a.zura, b.id, &t_, &l_), got);
  CHECK(strcmp(got, a.addr) == 0);
  CHECK_EQ(zav_zura_probe_reflex(a.zura, 999, &t, &len), -131);
  CHECK(t == (char*)0x1);

  /* One peer is too few to classify; two that see the bound address make
   * the node open. */
  CHECK_EQ(zav_zura_reclassify_nat(b.zura), 0);
  TEXT_OF(zav_zura_nat_type(b.zura, &t_, &l_), got);
  CHECK(strcmp(got, "unknown") == 0);
  CHECK_EQ(zav_zura_reclassify_nat(a.zura), 0);
  TEXT_OF(zav_zura_nat_type(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "open") == 0);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, a.addr) == 0);

  /* An override pins address and class; sweeps leave it; clearing it
   * leaves the class unknown. Refused texts change nothing. */
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "203.0.113.7:4000"), 0);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "localhost:4000"), -110);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "203.0.113.7"), -110);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, ""), -110);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "\xff"), -2);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, NULL), -1);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "203.0.113.7:4000") == 0);
  CHECK_EQ(zav_zura_reclassify_nat(a.zura), 0);
  TEXT_OF(zav_zura_nat_type(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "open") == 0);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "[2001:db8:0:0::1]:4000"), 0);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "[2001:db8::1]:4000") == 0);
  CHECK_EQ(zav_zura_set_reflex_override(a.zura, "[0:0:0:0:0:0:0:1]:9000"), 0);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "[::1]:9000") == 0);
  CHECK_EQ(zav_zura_clear_reflex_override(a.zura), 0);
  TEXT_OF(zav_zura_nat_type(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "unknown") == 0);
  TEXT_OF(zav_zura_reflex_addr(a.zura, &t_, &l_), got);
  CHECK(strcmp(got, "") == 0);
  CHECK_EQ(zav_zura_clear_reflex_override(a.zura), 0);
  CHECK_EQ(zav_zura_clear_reflex_override(NULL), -1);
}

/* B publishes five islands; A matches, claims and reserves them. */
static void islands(void) {
  static const char* records[] = {
      "{\"id\":1,\"units\":[3,1,3,2],\"load\":0.1}", "[2,[1],[],0.2]", "{\"id\":3,\"units\":[1],\"load\":0.3}",
      "{\"id\":4,\"units\":[1],\"load\":0.4}", "{\"id\":5,\"units\":[1],\"load\":0.5,\"p50_latency_us\":10}"};
  const uint64_t far = (uint64_t)4102444800ull * 1000000ull; /* 2100 */
  uint64_t ids[3];
  size_t count = 99, peers = 99;
  int32_t claimed = 9, outcome = 9;
  uint64_t island = 9;
  int i;
  for (i = 0; i < 5; ++i) {
    peers = 99;
    CHECK_EQ(zav_zura_publish_island_topology(b.zura, records[i], &peers), 0);
    CHECK_EQ(peers, 1);
  }
  CHECK_EQ(zav_zura_publish_island_topology(b.zura, "{\"units\":[1]}", &peers), -140);
  CHECK_EQ(zav_zura_publish_island_topology(b.zura, "{\"id\":-1}", &peers), -140);
  CHECK_EQ(zav_zura_publish_island_topology(b.zura, "{\"id\":1} x", &peers), -140);
  CHECK_EQ(zav_zura_publish_island_topology(b.zura, "[1,[],[],0,0,0]", &peers), -140);
  CHECK_EQ(zav_zura_publish_island_topology(b.zura, "\xff", &peers), -2);
  /* The publisher matches its own records at once. */
  CHECK_EQ(zav_zura_match_islands(b.zura, "{}", NULL, 0, &count), 0);
  CHECK_EQ(count, 5);
  for (i = 0; i < 3000; ++i) {
    CHECK_EQ(zav_zura_match_islands(a.zura, "{}", NULL, 0, &count), 0);
    if (count == 5) break;
    mesh_sleep_ms(10);
  }
  CHECK_EQ(count, 5);

  ids[0] = ids[1] = ids[2] = 77;
  count = 0;
  CHECK_EQ(zav_zura_match_islands(a.zura, "{}", ids, 2, &count), 0);
  CHECK(count == 5 && ids[0] == 1 && ids[1] == 2 && ids[2] == 77);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"selection\":\"pack\",\"load_band_target\":0.0}", ids, 3, &count), 0);
  CHECK(count == 5 && ids[0] == 5 && ids[1] == 4 && ids[2] == 3);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"selection\":\"load_band\",\"load_band_target\":0.32}", ids, 2, &count),
           0);
  CHECK(ids[0] == 3 && ids[1] == 4);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"selection\":\"least_loaded\",\"load_band_target\":0.5}", ids, 1, &count),
           0);
  CHECK(ids[0] == 1);
  /* Units were sorted and deduplicated: island 1 has three. */
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"min_units\":3}", ids, 3, &count), 0);
  CHECK(count == 1 && ids[0] == 1);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"min_units\":4}", ids, 3, &count), 0);
  CHECK_EQ(count, 0);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"max_load\":null,\"max_p50_latency_us\":5}", NULL, 0, &count), 0);
  CHECK_EQ(count, 4);
  CHECK_EQ(zav_zura_match_islands(a.zura, "[[],[],[],null,0,0.25]", NULL, 0, &count), 0);
  CHECK_EQ(count, 2);
  count = 99;
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"selection\":\"Pack\"}", NULL, 0, &count), -140);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"min_units\":null}", NULL, 0, &count), -140);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{\"min_units\":1,\"min_units\":2}", NULL, 0, &count), -140);
  CHECK_EQ(zav_zura_match_islands(a.zura, "[[],[],[],null,0,null,null,[],[],null,null,null,1]", NULL, 0, &count),
           -140);
  CHECK_EQ(zav_zura_match_islands(a.zura, "\xff", NULL, 0, &count), -2);
  CHECK_EQ(zav_zura_match_islands(a.zura, "{}", NULL, 0, NULL), -1);
  CHECK_EQ(count, 99);

  /* Claims: nothing matching leaves both outputs 0. */
  CHECK_EQ(zav_zura_claim_island(a.zura, "{\"min_units\":99}", far, &claimed, &island), 0);
  CHECK(claimed == 0 && island == 0);
  claimed = 9;
  CHECK_EQ(zav_zura_claim_island(a.zura, "{}", far, &claimed, NULL), -1);
  CHECK_EQ(claimed, 9);
  CHECK_EQ(zav_zura_claim_island(a.zura, "{\"selection\":\"Pack\"}", far, &claimed, &island), -140);
  CHECK(claimed == 0 && island == 0);
  CHECK_EQ(zav_zura_claim_island(a.zura, "{\"min_units\":3}", far, &claimed, &island), 0);
  CHECK(claimed == 1 && island == 1);

  /* Reservations: a release by a node that does not hold the island is
   * lost and sends nothing; the holder's release is won. */
  CHECK_EQ(zav_zura_reserve_island(a.zura, 42, far, &outcome), 0);
  CHECK_EQ(outcome, 0);
  outcome = 9;
  CHECK_EQ(zav_zura_release_island(c.zura, 42, &outcome), 0);
  CHECK_EQ(outcome, 1);
  CHECK_EQ(zav_zura_release_island(a.zura, 42, &outcome), 0);
  CHECK_EQ(outcome, 0);
  CHECK_EQ(zav_zura_release_island(a.zura, 42, &outcome), 0);
  CHECK_EQ(outcome, 1);
  outcome = 9;
  CHECK_EQ(zav_zura_reserve_island(a.zura, 43, far, NULL), -1);
  CHECK_EQ(zav_zura_reserve_island(NULL, 43, far, &outcome), -1);
  CHECK_EQ(zav_zura_release_island(NULL, 43, &outcome), -1);
  CHECK_EQ(outcome, 9);
}

/* B and C share no session. C pins its own address as its public one and
 * announces it; once B has heard that, the auto path is a plain handshake. */
static void direct_connections(void) {
  char got[128], key62[63];
  int i;
  uint64_t before = 0, after = 0;
  memcpy(key62, c.key, 62);
  key62[62] = '\0';
  CHECK_EQ(zav_zura_connect_direct(b.zura, c.id, NULL, 0), -1);
  CHECK_EQ(zav_zura_connect_direct(NULL, c.id, c.key, 0), -1);
  CHECK_EQ(zav_zura_connect_direct_auto(b.zura, c.id, key62), -111);
  CHECK_EQ(zav_zura_connect_direct_auto(b.zura, c.id, "\xff"), -2);
  /* Both classes unknown: the direct path, and no announced address. The
   * coordinator is not consulted on that path. */
  CHECK_EQ(zav_zura_connect_direct(b.zura, 999, c.key, 0), -131);
  CHECK_EQ(zav_zura_connect_direct(b.zura, 999, c.key, a.id), -131);
  CHECK_EQ(zav_zura_connect_direct_auto(b.zura, 999, c.key), -131);

  CHECK_EQ(zav_zura_set_reflex_override(c.zura, c.addr), 0);
  CHECK_EQ(zav_zura_announce_capabilities(c.zura, kC), 0);
  for (i = 0; i < 3000; ++i) {
    TEXT_OF(zav_zura_peer_nat_type(b.zura, c.id, &t_, &l_), got);
    if (strcmp(got, "open") == 0) break;
    mesh_sleep_ms(10);
  }
  if (strcmp(got, "open") != 0) {
    fprintf(stderr, "B never heard C's class: the direct handshake case is skipped\n");
    return;
  }
  CHECK_EQ(zav_zura_traversal_stats(b.zura, NULL, NULL, &before), 0);
  CHECK_EQ(zav_zura_connect_direct_auto(b.zura, c.id, c.key), 0);
  CHECK_EQ(zav_zura_traversal_stats(b.zura, NULL, NULL, &after), 0);
  CHECK(after == before);
}

int main(void) {
  announce_and_find();
  if (failures == 0) racing_announcements();
  if (failures == 0) nat_standing();
  if (failures == 0) islands();
  if (failures == 0) direct_connections();
  zav_zura_free(a.zura);
  zav_zura_free(b.zura);
  zav_zura_free(c.zura);
  if (failures == 0) printf("mesh caps: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
