/* The checks the C test programs share. */
#ifndef ZAV_TESTS_C_CHECK_H
#define ZAV_TESTS_C_CHECK_H

#include <stdio.h>

extern int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_EQ(a, b)                                                                          \
  do {                                                                                          \
    long long a_ = (long long)(a), b_ = (long long)(b);                                         \
    if (a_ != b_) {                                                                             \
      fprintf(stderr, "%s:%d: %s == %s failed: %lld vs %lld\n", __FILE__, __LINE__, #a, #b, a_, \
              b_);                                                                              \
      ++failures;                                                                               \
    }                                                                                           \
  } while (0)

void test_lifecycle(void);
void test_bus_without_backend(void);
void test_identity(void);
void test_dedup(void);
void test_pelox(void);
void test_tasks(void);
void test_memories(void);
void test_workflow(void);
void test_triggers(void);
void test_zavdb(void);

#endif
