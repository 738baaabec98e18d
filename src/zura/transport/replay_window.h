// The 1024-counter replay window of a receive cipher.
//
// Bit i (word i / 64, least significant bit first) stands for counter
// `next - 1 - i`; bit 0 is the highest counter accepted so far. `next` only
// grows; 0 means nothing has been accepted. The counter 2^64 - 1 is never
// accepted, and once 2^64 - 2 has been the window is used up.
//
// Not thread-safe: the owning cipher serialises commits with its lock.
#pragma once

#include <array>
#include <cstdint>

namespace zav::zura {

class ReplayWindow {
 public:
  static constexpr unsigned kBits = 1024;
  static constexpr unsigned kWords = kBits / 64;
  static_assert(kWords == 16);

  // True when `counter` is new and is now recorded; false means drop the
  // packet. Call only after the packet has been authenticated.
  [[nodiscard]] bool commit(uint64_t counter) noexcept;

  [[nodiscard]] uint64_t next() const noexcept { return next_; }

 private:
  void shift_up(uint64_t s) noexcept;

  std::array<uint64_t, kWords> bitmap_{};
  uint64_t next_ = 0;
};

}  // namespace zav::zura
