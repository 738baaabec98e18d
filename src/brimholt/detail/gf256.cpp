#include "brimholt/detail/gf256.h"

#include <array>
#include <utility>

namespace zav::brimholt::detail::gf256 {

namespace {

constexpr unsigned kPoly = 0x11D;

struct Tables {
  std::array<uint8_t, 512> exp{};  // doubled, so log sums need no reduction
  std::array<uint8_t, 256> log{};
};

constexpr Tables make_tables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kPoly;
  }
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint8_t mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

uint8_t inv(uint8_t a) { return kTables.exp[255 - kTables.log[a]]; }

uint8_t pow(uint8_t a, unsigned e) {
  if (e == 0) return 1;
  if (a == 0) return 0;
  return kTables.exp[(kTables.log[a] * static_cast<uint64_t>(e)) % 255];
}

bool invert(std::span<const uint8_t> a, size_t n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> w(a.begin(), a.end());
  out.assign(n * n, 0);
  for (size_t i = 0; i < n; ++i) out[i * n + i] = 1;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    while (pivot < n && w[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (size_t c = 0; c < n; ++c) {
        std::swap(w[pivot * n + c], w[col * n + c]);
        std::swap(out[pivot * n + c], out[col * n + c]);
      }
    }
    const uint8_t scale = inv(w[col * n + col]);
    for (size_t c = 0; c < n; ++c) {
      w[col * n + c] = mul(w[col * n + c], scale);
      out[col * n + c] = mul(out[col * n + c], scale);
    }
    for (size_t r = 0; r < n; ++r) {
      const uint8_t f = w[r * n + col];
      if (r == col || f == 0) continue;
      for (size_t c = 0; c < n; ++c) {
        w[r * n + c] ^= mul(f, w[col * n + c]);
        out[r * n + c] ^= mul(f, out[col * n + c]);
      }
    }
  }
  return true;
}

std::vector<uint8_t> encoding_matrix(size_t k, size_t m) {
  const size_t rows = k + m;
  std::vector<uint8_t> v(rows * k);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < k; ++c) v[r * k + c] = pow(static_cast<uint8_t>(r), static_cast<unsigned>(c));
  std::vector<uint8_t> t_inv;
  if (!invert(std::span(v).first(k * k), k, t_inv)) return {};
  std::vector<uint8_t> e(rows * k, 0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < k; ++c) {
      uint8_t acc = 0;
      for (size_t i = 0; i < k; ++i) acc ^= mul(v[r * k + i], t_inv[i * k + c]);
      e[r * k + c] = acc;
    }
  return e;
}

}  // namespace zav::brimholt::detail::gf256
