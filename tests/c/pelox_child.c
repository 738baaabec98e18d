/* Appends to a persistent log that fsyncs every append, printing each seq
 * once the append returned, until it is killed. */
#include <stdio.h>
#include <stdint.h>

#include "zav/zav.h"

int main(int argc, char** argv) {
  ZavPelox* m;
  ZavPeloxFile* f = NULL;
  uint8_t payload[16];
  uint64_t i;
  if (argc != 2) return 2;
  m = zav_pelox_new(argv[1]);
  if (zav_pelox_open_file(m, "crash.log", "{\"persistent\":true,\"fsync_every_n\":1}", &f) != 0) return 3;
  for (i = 0; i < 1000000; ++i) {
    uint64_t seq = 0;
    int k;
    for (k = 0; k < 16; ++k) payload[k] = (uint8_t)(i + (uint64_t)k);
    if (zav_pelox_file_append(f, payload, sizeof payload, &seq) != 0) return 4;
    printf("%llu\n", (unsigned long long)seq);
    fflush(stdout);
  }
  return 0;
}
