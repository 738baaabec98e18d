// The 32-byte Ed25519 public keys that name subnet authorities, their root
// and issuer keys, and gateway subjects.
#pragma once

#include <array>
#include <cstdint>

namespace zav::zura {

using SubnetKey = std::array<uint8_t, 32>;

}  // namespace zav::zura
