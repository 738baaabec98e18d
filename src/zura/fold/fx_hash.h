// The unseeded multiplicative hash of posting sets and publisher key sets:
// h = (rotl(h, 5) ^ w) * 0x517cc1b727220a95 over the key's u64 words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zav::zura {

inline constexpr uint64_t kFxSeed = 0x517cc1b727220a95ULL;

[[nodiscard]] constexpr uint64_t fx_step(uint64_t h, uint64_t w) noexcept {
  return (std::rotl(h, 5) ^ w) * kFxSeed;
}

struct FxU64Hasher {
  size_t operator()(uint64_t w) const noexcept { return fx_step(0, w); }
  size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
    return fx_step(fx_step(0, k.first), k.second);
  }
};

}  // namespace zav::zura
