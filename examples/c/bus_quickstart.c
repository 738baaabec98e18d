/* A first program against the event bus from C.
 *
 *   cc bus_quickstart.c -I include -L build/src/ffi -lzav -o bus_quickstart
 *   LD_LIBRARY_PATH=build/src/ffi ./bus_quickstart
 *
 * It builds an in-process bus without a backend, ingests a few events, waits
 * until they have been handed on, reads the counters and shuts down. With a
 * backend ({"redis":{"url":"redis://127.0.0.1:6379"}}) the same events can
 * be polled back with zav_poll. */
#include <stdio.h>
#include <string.h>

#include "zav/zav.h"

int main(void) {
  char stats[512];
  const char* events[] = {"{\"kind\":\"login\",\"user\":\"ada\"}", "{\"kind\":\"logout\",\"user\":\"ada\"}"};
  int i;
  int32_t rc;
  ZavBus* bus = zav_init("{\"num_shards\":2}");
  if (bus == NULL) {
    fprintf(stderr, "zav_init failed\n");
    return 1;
  }
  printf("zav %s, %u shards\n", zav_version(), (unsigned)zav_num_shards(bus));

  for (i = 0; i < 2; ++i) {
    rc = zav_ingest(bus, events[i], strlen(events[i]));
    if (rc != 0) {
      fprintf(stderr, "zav_ingest: %d\n", (int)rc);
      return 1;
    }
  }
  rc = zav_flush(bus);
  if (rc != 0) {
    fprintf(stderr, "zav_flush: %d\n", (int)rc);
    return 1;
  }
  rc = zav_stats(bus, stats, sizeof stats);
  if (rc < 0) {
    fprintf(stderr, "zav_stats: %d\n", (int)rc);
    return 1;
  }
  printf("stats: %s\n", stats);
  if (strstr(stats, "\"events_ingested\":2") == NULL) {
    fprintf(stderr, "expected two ingested events\n");
    return 1;
  }
  rc = zav_shutdown(bus);
  if (rc != 0) {
    fprintf(stderr, "zav_shutdown: %d\n", (int)rc);
    return 1;
  }
  return 0;
}
