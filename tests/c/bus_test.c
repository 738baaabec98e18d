/* The bus handle over the no-op backend: configuration, codes, statistics,
 * shut-down states. Polls that return events run against redis-server
 * (redis_bus_test.cpp). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "zav/zav.h"

struct config_case {
  const char* text;
  int builds;
};

/* Every case that builds is shut down again at once. The encrypted UDP
 * settings are read by bus_config_test.cpp (a bus of that kind waits for its
 * peer) and used by udp_pair_test.c. */
static const struct config_case kConfigs[] = {
    {NULL, 1},
    {"", 1},
    {"{}", 1},
    {"[1,2]", 1},
    {"7", 1},
    {"\xff", 0},
    {"{", 0},
    {"{\"num_shards\":2}", 1},
    {"{\"num_shards\":65536}", 0},
    {"{\"num_shards\":\"4\"}", 1},
    {"{\"num_shards\":-1}", 1},
    {"{\"ring_buffer_capacity\":1000}", 0},
    {"{\"backpressure_mode\":null}", 0},
    {"{\"backpressure_mode\":\"drop_newest\"}", 1},
    {"{\"backpressure_mode\":\"FailProducer\"}", 1},
    {"{\"backpressure_mode\":\"dropnewest\"}", 0},
    {"{\"backpressure_mode\":\"Drop_Newest\"}", 0},
    {"{\"backpressure_mode\":{\"sample\":{\"rate\":10}}}", 1},
    {"{\"backpressure_mode\":{\"Sample\":{\"rate\":4294967295}}}", 1},
    {"{\"backpressure_mode\":{\"sample\":{\"rate\":0}}}", 0},
    {"{\"backpressure_mode\":{\"sample\":{\"rate\":4294967296}}}", 0},
    {"{\"backpressure_mode\":{\"other\":{}}}", 0},
    {"{\"redis\":{\"prefix\":\"x\"}}", 1},
    {"{\"redis\":{\"url\":\"\"}}", 0},
};

static void test_configurations(void) {
  size_t i;
  for (i = 0; i < sizeof kConfigs / sizeof kConfigs[0]; ++i) {
    ZavBus* b = zav_init(kConfigs[i].text);
    if ((b != NULL) != kConfigs[i].builds) {
      fprintf(stderr, "config case %u: %s\n", (unsigned)i, kConfigs[i].text ? kConfigs[i].text : "(null)");
      ++failures;
    }
    if (b != NULL) CHECK_EQ(zav_shutdown(b), 0);
  }
}

static void test_codes_and_stats(void) {
  ZavBus* b = zav_init("{\"num_shards\":2}");
  char* exact;
  int32_t n;
  size_t len;
  ZavIngestResult placed = {7, 7};
  const char* texts[3] = {"{\"a\":1}", NULL, "\xff"};
  size_t lens[3] = {7, 3, 1};
  ZavBusStats st;
  CHECK(b != NULL);
  if (b == NULL) return;
  CHECK_EQ(zav_num_shards(b), 2);
  CHECK_EQ(zav_ingest(b, "{\"b\":1, \"a\":2}", 14), 0);
  CHECK_EQ(zav_ingest(b, NULL, 0), -1);
  CHECK_EQ(zav_ingest(b, "\xff", 1), -2);
  CHECK_EQ(zav_ingest(b, "{} x", 4), -3);
  CHECK_EQ(zav_ingest(b, "{}", (size_t)1 << 63), -3);
  CHECK_EQ(zav_ingest_raw(b, "not json", 8), 0);
  CHECK_EQ(zav_ingest_raw_ex(b, "raw", 3, NULL), 0);
  CHECK_EQ(zav_ingest_raw_ex(b, "raw", 3, &placed), 0);
  CHECK(placed.shard_id < 2);
  CHECK_EQ(zav_ingest_batch(b, "[]"), 0);
  CHECK_EQ(zav_ingest_batch(b, "[1,{\"x\":2},\"s\"]"), 3);
  CHECK_EQ(zav_ingest_batch(b, "{}"), -3);
  CHECK_EQ(zav_ingest_batch(b, "[] []"), -3);
  CHECK_EQ(zav_ingest_raw_batch(b, texts, lens, 3), 1);
  CHECK_EQ(zav_ingest_raw_batch(b, texts, lens, 0), 0);
  CHECK_EQ(zav_ingest_raw_batch(b, NULL, lens, 1), -1);

  /* Misaligned addresses are refused without being read. */
  CHECK_EQ(zav_flush((ZavBus*)((char*)b + 8)), -1);
  CHECK_EQ(zav_num_shards((ZavBus*)((char*)b + 64)), 0);

  CHECK_EQ(zav_flush(b), 0);
  CHECK_EQ(zav_stats_ex(b, &st), 0);
  CHECK_EQ(st.events_ingested, 8);

  /* Room for the text and its NUL, in an allocation of exactly that size,
   * so a sanitizer sees a one-byte overrun. */
  {
    char probe[512];
    n = zav_stats(b, probe, sizeof probe);
    CHECK(n > 0);
    CHECK(strncmp(probe, "{\"batches_dispatched\":", 22) == 0);
    CHECK(strstr(probe, ",\"events_dropped\":0,\"events_ingested\":8,\"shard_batches_dispatched\":") != NULL);
    len = (size_t)n;
    exact = malloc(len + 1);
    CHECK_EQ(zav_stats(b, exact, len + 1), n);
    CHECK(strcmp(exact, probe) == 0);
    free(exact);
    exact = malloc(len);
    memset(exact, 'Z', len);
    CHECK_EQ(zav_stats(b, exact, len), -7);
    CHECK(exact[0] == 'Z' && exact[len - 1] == 'Z');
    free(exact);
  }

  /* A poll is refused before it starts when the buffer is below 256 bytes. */
  {
    char* small = malloc(255);
    char* enough = malloc(256);
    memset(small, 'Z', 255);
    CHECK_EQ(zav_poll(b, NULL, small, 255), -7);
    CHECK(small[0] == 'Z');
    CHECK_EQ(zav_poll(b, "{\"limit\":-1}", enough, 256), -3);
    CHECK_EQ(zav_poll(b, "{\"extra\":1}", enough, 256), -3);
    CHECK_EQ(zav_poll(b, "{\"ordering\":\"newest\"}", enough, 256), -3);
    CHECK_EQ(zav_poll(b, "{\"shards\":[65536]}", enough, 256), -3);
    CHECK_EQ(zav_poll(b, "{\"filter\":7}", enough, 256), -3);
    CHECK_EQ(zav_poll(b, "\xff", enough, 256), -2);
    n = zav_poll(b, "{\"limit\":null,\"cursor\":null,\"ordering\":\"insertion_ts\",\"shards\":[0]}", enough, 256);
    CHECK(n > 0);
    CHECK(strcmp(enough, "{\"events\":[],\"next_id\":null,\"has_more\":false,\"count\":0,\"parse_errors\":0}") ==
          0);
    free(small);
    free(enough);
  }
  {
    ZavPollResult r;
    memset(&r, 0, sizeof r);
    CHECK_EQ(zav_poll_ex(b, 10, "\xff", &r), 0);
    CHECK_EQ(r.count, 0);
    CHECK(r.events == NULL);
    zav_free_poll_result(&r);
    zav_free_poll_result(&r);
    zav_free_poll_result(NULL);
    CHECK_EQ(zav_poll_ex(b, UINT64_MAX, NULL, &r), -9);
    CHECK_EQ(zav_poll_ex(b, 10, NULL, NULL), -1);
  }

  CHECK_EQ(zav_shutdown(b), 0);
  CHECK_EQ(zav_shutdown(b), 0);
  CHECK_EQ(zav_flush(b), -8);
  CHECK_EQ(zav_num_shards(b), 0);
  CHECK_EQ(zav_ingest_raw(b, "x", 1), -8);
  CHECK_EQ(zav_ingest_raw_batch(b, texts, lens, 0), 0);
  CHECK_EQ(zav_shutdown(NULL), -1);
  CHECK_EQ(zav_flush(NULL), -1);
}

void test_bus_without_backend(void) {
  test_configurations();
  test_codes_and_stats();
}
