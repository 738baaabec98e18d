// A plain Reed-Solomon coder kept apart from the production code, as the
// oracle of the erasure tests: GF(2^8) products by shift and add, its own
// Gauss-Jordan inversion, E = V * T^-1, parity row by row.
#pragma once

#include <cstdint>
#include <vector>

namespace zav::brimholt::testing {

inline uint8_t oracle_mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (unsigned y = b; y; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}

class RsOracle {
 public:
  RsOracle(unsigned k, unsigned m) : k_(k), m_(m) {
    for (unsigned a = 1; a < 256; ++a)
      for (unsigned b = 1; b < 256; ++b)
        if (oracle_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) == 1) inv_[a] = static_cast<uint8_t>(b);
    const unsigned rows = k + m;
    std::vector<uint8_t> v(rows * k);
    for (unsigned r = 0; r < rows; ++r) {
      uint8_t p = 1;
      for (unsigned c = 0; c < k; ++c) {
        v[r * k + c] = p;
        p = oracle_mul(p, static_cast<uint8_t>(r));
      }
    }
    std::vector<uint8_t> t(v.begin(), v.begin() + k * k);
    auto ti = invert(t, k);
    e_.assign(rows * k, 0);
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < k; ++c) {
        uint8_t acc = 0;
        for (unsigned i = 0; i < k; ++i) acc ^= oracle_mul(v[r * k + i], ti[i * k + c]);
        e_[r * k + c] = acc;
      }
  }

  const std::vector<uint8_t>& matrix() const { return e_; }

  std::vector<std::vector<uint8_t>> parity(const std::vector<std::vector<uint8_t>>& data) const {
    const size_t len = data[0].size();
    std::vector<std::vector<uint8_t>> out(m_, std::vector<uint8_t>(len, 0));
    for (unsigned j = 0; j < m_; ++j)
      for (unsigned i = 0; i < k_; ++i) {
        const uint8_t c = e_[(k_ + j) * k_ + i];
        for (size_t b = 0; b < len; ++b) out[j][b] ^= oracle_mul(c, data[i][b]);
      }
    return out;
  }

 private:
  std::vector<uint8_t> invert(std::vector<uint8_t> a, unsigned n) const {
    std::vector<uint8_t> out(n * n, 0);
    for (unsigned i = 0; i < n; ++i) out[i * n + i] = 1;
    for (unsigned col = 0; col < n; ++col) {
      unsigned p = col;
      while (a[p * n + col] == 0) ++p;
      for (unsigned c = 0; c < n; ++c) {
        std::swap(a[p * n + c], a[col * n + c]);
        std::swap(out[p * n + c], out[col * n + c]);
      }
      const uint8_t s = inv_[a[col * n + col]];
      for (unsigned c = 0; c < n; ++c) {
        a[col * n + c] = oracle_mul(a[col * n + c], s);
        out[col * n + c] = oracle_mul(out[col * n + c], s);
      }
      for (unsigned r = 0; r < n; ++r) {
        const uint8_t f = a[r * n + col];
        if (r == col || f == 0) continue;
        for (unsigned c = 0; c < n; ++c) {
          a[r * n + c] ^= oracle_mul(f, a[col * n + c]);
          out[r * n + c] ^= oracle_mul(f, out[col * n + c]);
        }
      }
    }
    return out;
  }

  unsigned k_, m_;
  uint8_t inv_[256] = {};
  std::vector<uint8_t> e_;
};

}  // namespace zav::brimholt::testing
