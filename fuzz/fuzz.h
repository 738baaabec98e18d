// Shared by the libFuzzer harnesses: each feeds the fuzzer's bytes to one
// decoder of the tree. A harness never checks what a decoder decides, only
// that it decides without crashing, hanging or touching memory it must not;
// where a decoder has an encoder, what decodes must encode back to bytes
// that decode to the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#define ZAV_FUZZ_TARGET(name)                                                                    \
  static void zav_fuzz_one(std::span<const uint8_t> in);                                       \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                    \
    zav_fuzz_one(std::span<const uint8_t>(data, size));                                       \
    return 0;                                                                                  \
  }                                                                                            \
  static void zav_fuzz_one(std::span<const uint8_t> in)

namespace zav::fuzz {

inline std::string_view text(std::span<const uint8_t> in) {
  return {reinterpret_cast<const char*>(in.data()), in.size()};
}

// A broken round trip is a finding: stop the run where it shows.
inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace zav::fuzz
