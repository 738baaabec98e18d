// Arithmetic in GF(2^8) with the reducing polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11D) and generator 2, through logarithm and exponent tables, and the
// matrix work the erasure code needs.
//
// Pure functions over immutable tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zav::brimholt::detail::gf256 {

[[nodiscard]] uint8_t mul(uint8_t a, uint8_t b);
// a must not be 0.
[[nodiscard]] uint8_t inv(uint8_t a);
// a^e, with 0^0 = 1.
[[nodiscard]] uint8_t pow(uint8_t a, unsigned e);

// Inverts the n x n row-major matrix `a` into `out`; false when singular.
[[nodiscard]] bool invert(std::span<const uint8_t> a, size_t n, std::vector<uint8_t>& out);

// The (k + m) x k encoding matrix E = V * T^-1, V[r][c] = r^c and T the top
// k x k of V: systematic, its top k rows the identity. Empty if T is
// singular (never, for k + m <= 256).
[[nodiscard]] std::vector<uint8_t> encoding_matrix(size_t k, size_t m);

}  // namespace zav::brimholt::detail::gf256
