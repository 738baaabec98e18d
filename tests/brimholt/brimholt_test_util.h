// Helpers shared by the blob storage tests: hashes made of one repeated
// byte, hex text both ways, seeded bytes, a small runtime and bounded runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "brimholt/hash.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace zav::brimholt::testing {

inline BlobHash filled(uint8_t b) {
  BlobHash h;
  h.fill(b);
  return h;
}

inline std::vector<uint8_t> unhex(std::string_view s) {
  std::string clean;
  for (char c : s)
    if (c != ' ') clean.push_back(c);
  auto r = base::hex::decode(clean);
  if (!r) {
    ADD_FAILURE() << "bad hex in test: " << s;
    return {};
  }
  return *r;
}

inline std::string hex(std::span<const uint8_t> b) { return base::hex::encode(b); }

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> seeded_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  return out;
}

inline std::shared_ptr<rt::Runtime> small_runtime() {
  return rt::Runtime::create({.name = "blob-test", .threads = 2});
}

// Runs `task` on `rt`, bounded in time; a hang or a refusal ends the test.
template <class T>
T run(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> task) {
  auto r = rt::block_on(rt, rt::timeout(base::Duration::from_secs(30), std::move(task)));
  if (!r || !*r) {
    ADD_FAILURE() << "task failed or did not finish in time";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

}  // namespace zav::brimholt::testing
