#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "zura/transport/replay_window.h"

namespace zav::zura {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Step {
  uint64_t counter;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayWindow, EdgeTable) {
  const std::vector<Case> cases = {
      {"fresh window takes 0 once", {{0, true}, {0, false}}},
      {"below the top", {{5, true}, {3, true}, {3, false}, {5, false}}},
      {"1023 below is kept, 1024 below is too old", {{2000, true}, {977, true}, {976, false}}},
      {"shift of 1023 keeps the old top at bit 1023", {{10, true}, {1033, true}, {10, false}}},
      {"shift of 1024 clears the window",
       {{10, true}, {1034, true}, {10, false}, {11, true}, {11, false}}},
      {"2^64-1 is never accepted", {{kMax, false}, {0, true}, {kMax, false}}},
      {"2^64-2 uses the window up",
       {{kMax - 1, true}, {kMax - 2, false}, {kMax - 1, false}, {kMax, false}, {0, false}}},
      {"cross-word shifts", {{63, true}, {64, true}, {127, true}, {0, true}, {1, true},
                             {64, false}, {63, false}, {190, true}, {127, false}, {128, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(w.commit(c.steps[i].counter), c.steps[i].accepted)
          << c.name << ", step " << i << " counter " << c.steps[i].counter;
  }
}

// The window against the plain rule it stands for: a counter passes once,
// unless it is 2^64-1, the window is used up, or it is 1024 or more below
// the highest counter accepted.
struct Reference {
  std::set<uint64_t> seen;
  uint64_t next = 0;
  bool commit(uint64_t c) {
    if (c == kMax || next == kMax) return false;
    if (c < next && next - 1 - c >= 1024) return false;
    if (!seen.insert(c).second) return false;
    if (c >= next) next = c + 1;
    return true;
  }
};

TEST(ReplayWindow, MatchesReferenceOverRandomSequences) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const uint64_t bases[] = {0, 1u << 20, kMax - 5000, kMax - 1100, 0x8000000000000000ull};
  for (int round = 0; round < 60; ++round) {
    const uint64_t base = bases[round % std::size(bases)];
    const uint64_t spread = std::array<uint64_t, 4>{64, 1100, 3000, 5000}[round % 4];
    ReplayWindow w;
    Reference ref;
    for (int i = 0; i < 4000; ++i) {
      uint64_t c;
      switch (rng() % 16) {
        case 0: c = kMax; break;
        case 1: c = kMax - 1 - rng() % 3; break;
        case 2: c = ref.next == 0 ? 0 : ref.next - 1 - rng() % std::min<uint64_t>(ref.next, 1100); break;
        default: c = base + rng() % spread; break;
      }
      ASSERT_EQ(w.commit(c), ref.commit(c)) << "round " << round << " step " << i << " c " << c;
      ASSERT_EQ(w.next(), ref.next);
    }
  }
}

}  // namespace
}  // namespace zav::zura
