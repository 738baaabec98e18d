#include "base/xxh3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

namespace zav::base {
namespace {

static_assert(sizeof(XXH3_state_t) == Xxh3Hasher::kStateSize);
static_assert(alignof(XXH3_state_t) <= 64);

}  // namespace

uint64_t xxh3_64(std::span<const uint8_t> data, uint64_t seed) noexcept {
  return seed == 0 ? XXH3_64bits(data.data(), data.size())
                   : XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

uint64_t xxh3_64(std::string_view text, uint64_t seed) noexcept {
  return seed == 0 ? XXH3_64bits(text.data(), text.size())
                   : XXH3_64bits_withSeed(text.data(), text.size(), seed);
}

// The state holds no pointer into itself (the default secret is the
// library's static table, a seeded one lives inside the state), so a byte
// copy is a valid copy.
Xxh3Hasher::Xxh3Hasher(uint64_t seed) noexcept : seed_(seed) {
  // The seeded reset compares against the stored seed, so start from zeros.
  std::memset(state_, 0, sizeof state_);
  reset();
}

void Xxh3Hasher::reset() noexcept {
  auto* s = reinterpret_cast<XXH3_state_t*>(state_);
  if (seed_ == 0) {
    XXH3_64bits_reset(s);
  } else {
    XXH3_64bits_reset_withSeed(s, seed_);
  }
}

Xxh3Hasher& Xxh3Hasher::update(std::span<const uint8_t> data) noexcept {
  XXH3_64bits_update(reinterpret_cast<XXH3_state_t*>(state_), data.data(), data.size());
  return *this;
}

Xxh3Hasher& Xxh3Hasher::update(std::string_view text) noexcept {
  XXH3_64bits_update(reinterpret_cast<XXH3_state_t*>(state_), text.data(), text.size());
  return *this;
}

uint64_t Xxh3Hasher::digest() const noexcept {
  return XXH3_64bits_digest(reinterpret_cast<const XXH3_state_t*>(state_));
}

}  // namespace zav::base
