#include "zura/transport/session_keys.h"

#include "base/blake2s.h"

namespace zav::zura {

void derive_key(std::span<const uint8_t, 32> ikm, std::span<const uint8_t> label,
                std::span<uint8_t, 32> out) {
  // Both keys are 32 bytes, within BLAKE2s's key limit, so neither call fails.
  auto prk = base::blake2s_256_keyed(
      ikm, std::span(reinterpret_cast<const uint8_t*>(kKdfLabel.data()), kKdfLabel.size()));
  auto okm = base::blake2s_256_keyed(*prk, label);
  std::copy(okm->begin(), okm->end(), out.begin());
  base::secure_zero(*prk);
  base::secure_zero(*okm);
}

void derive_key(std::span<const uint8_t, 32> ikm, std::string_view label,
                std::span<uint8_t, 32> out) {
  derive_key(ikm, std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()), out);
}

}  // namespace zav::zura
