// Constants of the fold envelope format, shared by its encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::zura::fold_wire {

inline constexpr uint16_t kCapabilityKind = 1;
inline constexpr uint16_t kReservationKind = 3;
inline constexpr uint16_t kIslandKind = 4;

// Mesh subprotocol that carries one envelope per event.
inline constexpr uint16_t kFoldSubprotocol = 0x1000;

inline constexpr size_t kSignatureSize = 64;
// The signature is the last field: a byte-string count, then the bytes.
inline constexpr uint8_t kSignatureCountByte = 0x40;
static_assert(kSignatureCountByte == kSignatureSize, "a one-byte varint count");

// Variant counts of the enumerations a decoder checks.
inline constexpr uint32_t kReservationStates = 3;
inline constexpr uint32_t kNodeStates = 4;
inline constexpr uint32_t kSocketAddrFamilies = 2;

inline constexpr size_t kSubnetIdSize = 16;
inline constexpr size_t kGroupIdSize = 32;
inline constexpr size_t kIpv4Size = 4;
inline constexpr size_t kIpv6Size = 16;

}  // namespace zav::zura::fold_wire
