/* The C interface from a C host. */
#include <stdio.h>
#include <string.h>

#include "zav/zav.h"

static int failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  CHECK(strcmp(zav_version(), "0.1.0") == 0);
  zav_free_string(NULL);
  zav_free_bytes(NULL, 0);
  if (failures == 0) printf("c interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
