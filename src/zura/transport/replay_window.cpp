#include "zura/transport/replay_window.h"

#include <limits>

namespace zav::zura {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

bool ReplayWindow::commit(uint64_t c) noexcept {
  if (c == kMax || next_ == kMax) return false;
  if (c < next_) {
    uint64_t d = next_ - 1 - c;
    if (d >= kBits) return false;
    uint64_t& word = bitmap_[d / 64];
    uint64_t bit = uint64_t{1} << (d % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  // c >= next_; written as c - next_ so that no step overflows.
  if (c - next_ <= kBits - 2) {
    shift_up(c - next_ + 1);
  } else {
    bitmap_.fill(0);
  }
  bitmap_[0] |= 1;
  next_ = c + 1;
  return true;
}

// Moves every bit `s` (1..1023) places toward higher indices.
void ReplayWindow::shift_up(uint64_t s) noexcept {
  const unsigned ws = static_cast<unsigned>(s / 64);
  const unsigned bs = static_cast<unsigned>(s % 64);
  for (unsigned i = kWords; i-- > 0;) {
    uint64_t v = 0;
    if (i >= ws) {
      v = bitmap_[i - ws] << bs;
      if (bs != 0 && i >= ws + 1) v |= bitmap_[i - ws - 1] >> (64 - bs);
    }
    bitmap_[i] = v;
  }
}

}  // namespace zav::zura
