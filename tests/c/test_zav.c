/* The C interface as a C host uses it. */
#include <string.h>

#include "check.h"
#include "zav/zav.h"

int failures = 0;

static void test_version(void) {
  const char* v = zav_version();
  CHECK(v != NULL);
  CHECK(strcmp(v, "0.1.0") == 0);
  /* A static text: the same storage on every call, never to be freed. */
  CHECK(zav_version() == v);
  /* A host that frees it anyway must not corrupt anything. */
  zav_free_string((char*)v);
  CHECK(strcmp(zav_version(), "0.1.0") == 0);
}

static void test_release_functions_ignore_what_they_do_not_own(void) {
  uint8_t on_stack[4] = {1, 2, 3, 4};
  zav_free_string(NULL);
  zav_free_bytes(NULL, 0);
  zav_free_bytes(NULL, 16);
  /* Length 0 means "no buffer": the pointer must not reach the allocator. */
  zav_free_bytes(on_stack, 0);
  CHECK(on_stack[0] == 1 && on_stack[3] == 4);
}

int main(void) {
  test_version();
  test_release_functions_ignore_what_they_do_not_own();
  test_dedup();
  test_bus_without_backend();
  test_identity();
  test_lifecycle();
  test_pelox();
  test_tasks();
  test_memories();
  test_workflow();
  test_triggers();
  test_zavdb();
  if (failures == 0) printf("c interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
