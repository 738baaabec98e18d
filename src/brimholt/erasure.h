// Reed-Solomon erasure coding of stripes: `RsParams` (the pair k, m),
// `RsEncoder` (the codec of one pair) and `RsStriper` (groups stored data
// chunks into stripes of k and computes their m parity chunks).
//
// The code is fixed because parity is stored and exchanged: GF(2^8) with
// polynomial 0x11D and generator 2, encoding matrix E = V * T^-1 with
// V[r][c] = r^c over rows 0..k+m-1 and T the top k x k of V. Parity j is row
// k + j of E applied to the data shards; shards are numbered data 0..k-1,
// then parity 0..m-1.
//
// RsEncoder is immutable after construction and safe for concurrent use
// through shared handles. RsStriper belongs to one store and is confined to
// one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brimholt/error.h"
#include "brimholt/tree_node.h"

namespace zav::brimholt {

struct RsParams {
  // k >= 1, m >= 1, k + m <= 255.
  [[nodiscard]] static base::Result<void, BlobError> validate(uint8_t k, uint8_t m);
};

// The default choice offered to callers: 14 chunks a stripe, any 4 may go.
inline constexpr uint8_t kDefaultRsK = 10;
inline constexpr uint8_t kDefaultRsM = 4;

namespace detail {
class ShardPool;
}

class RsEncoder {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<const RsEncoder>, BlobError> create(uint8_t k, uint8_t m);

  [[nodiscard]] uint8_t k() const { return k_; }
  [[nodiscard]] uint8_t m() const { return m_; }
  // E, (k + m) rows of k, row-major.
  [[nodiscard]] std::span<const uint8_t> matrix() const { return matrix_; }

  // m parity shards of the k data shards, which share one nonzero length.
  [[nodiscard]] base::Result<std::vector<base::Bytes>, BlobError> encode(
      std::span<const std::span<const uint8_t>> data) const;
  // Fills every missing data slot (index < k) of the k + m slots from the
  // first k present ones; missing parity slots stay missing.
  [[nodiscard]] base::Result<void, BlobError> reconstruct_data(
      std::vector<std::optional<base::Bytes>>& slots) const;

  RsEncoder(uint8_t k, uint8_t m, std::vector<uint8_t> matrix);

 private:
  uint8_t k_;
  uint8_t m_;
  std::vector<uint8_t> matrix_;
  // The parity rows expanded for the vector kernels.
  std::vector<uint8_t> parity_tables_;
  // Output buffers come back here when their last holder lets go, so a
  // steady stream of stripes does not fault fresh memory in for each one.
  std::shared_ptr<detail::ShardPool> pool_;
};

struct ClosedStripe {
  StripeBlock block;
  // m buffers of the stripe's shard length for ReedSolomon; empty for a
  // Replicated (partial last) stripe.
  std::vector<base::Bytes> parity;
};

class RsStriper {
 public:
  explicit RsStriper(std::shared_ptr<const RsEncoder> encoder);

  // Adds one stored data chunk; every k-th call closes a stripe.
  [[nodiscard]] base::Result<std::optional<ClosedStripe>, BlobError> push_chunk(base::Bytes bytes,
                                                                                const ChunkRefV3& ref);
  // The pending chunks as a Replicated stripe without parity, if any.
  [[nodiscard]] std::optional<ClosedStripe> finalize() &&;

 private:
  struct Pending {
    base::Bytes bytes;
    ChunkRefV3 ref;
  };
  std::vector<Pending> pending_;
  std::shared_ptr<const RsEncoder> encoder_;
};

}  // namespace zav::brimholt
