// One-time set-up of the crypto library. Every wrapper in base calls
// crypto_init() before its first library call; code outside base that calls
// the library directly does the same.
#pragma once

namespace zav::base {

namespace detail {
// Runs the library's initialisation; a failure is fatal.
bool init_crypto_library() noexcept;
}  // namespace detail

// Safe for concurrent use: the first caller initialises, the others wait for
// it; later calls cost one load.
inline void crypto_init() noexcept {
  static const bool ready = detail::init_crypto_library();
  (void)ready;
}

}  // namespace zav::base
