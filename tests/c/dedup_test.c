/* The dedup set and the shard group. */
#include <stdint.h>
#include <stdlib.h>

#include "check.h"
#include "zav/zav.h"

void test_dedup(void) {
  ZavRedisDedup* d = zav_redis_dedup_new(0);
  CHECK_EQ(zav_redis_dedup_capacity(d), 4096);
  zav_redis_dedup_free(d);
  d = zav_redis_dedup_new(UINT64_MAX);
  CHECK_EQ(zav_redis_dedup_capacity(d), 16777216);
  zav_redis_dedup_free(d);

  /* Oldest first: with room for two, a third id forgets the first. */
  d = zav_redis_dedup_new(2);
  CHECK_EQ(zav_redis_dedup_is_empty(d), 1);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "a"), 0);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "b"), 0);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "a"), 1);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "c"), 0);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "a"), 0);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "b"), 0);
  CHECK_EQ(zav_redis_dedup_len(d), 2);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, NULL), -1);
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "\xff\xfe"), -2);
  CHECK_EQ(zav_redis_dedup_len(d), 2);
  zav_redis_dedup_clear(d);
  CHECK_EQ(zav_redis_dedup_len(d), 0);
  CHECK_EQ(zav_redis_dedup_is_empty(d), 1);
  CHECK_EQ(zav_redis_dedup_capacity(d), 2);
  zav_redis_dedup_free(d);
  /* Bad bytes are refused before the handle is looked at. */
  CHECK_EQ(zav_redis_dedup_is_duplicate(d, "\xc3"), -2);

  {
    uint64_t ids[3] = {1, 2, 3};
    ZavShardGroup* g = NULL;
    CHECK_EQ(zav_shard_group_new(NULL, 0, 9, &g), 0);
    CHECK(g != NULL);
    zav_shard_group_free(g);
    g = NULL;
    CHECK_EQ(zav_shard_group_new(NULL, 3, 9, &g), -1);
    CHECK(g == NULL);
    CHECK_EQ(zav_shard_group_new(ids, 3, 9, NULL), -1);
    CHECK_EQ(zav_shard_group_new(ids, 3, 9, &g), 0);
    ids[0] = 77; /* the group holds its own copy */
    zav_shard_group_free(g);
    zav_shard_group_free(g); /* a second free finds the released block */
    zav_shard_group_free(NULL);
  }
}
