#include "base/secure.h"

#include <sodium.h>

#include <ostream>

#include "base/crypto_init.h"

namespace zav::base {

void secure_zero(std::span<uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  crypto_init();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace detail {
std::ostream& write_redacted(std::ostream& os, std::size_t size) {
  return os << "SecretBytes<" << size << ">(redacted)";
}
}  // namespace detail

}  // namespace zav::base
