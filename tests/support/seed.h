// The seed of a randomised test: ZAV_TEST_SEED when set, else a fresh one;
// printed so a failure can be replayed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace zav::testing {

inline uint64_t test_seed() {
  uint64_t seed = 0;
  if (const char* env = std::getenv("ZAV_TEST_SEED")) {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace zav::testing
