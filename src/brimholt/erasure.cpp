#include "brimholt/erasure.h"

#include <fmt/format.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "brimholt/detail/gf256.h"

namespace zav::brimholt {

namespace {

// The vector kernels take an int length: longer shards go through in pieces,
// which is the same code since every byte position is coded on its own.
constexpr size_t kMaxKernelBytes = size_t{1} << 30;

// The kernels read the sources through non-const pointers; they never write
// them.
void run_kernel(size_t len, size_t sources, size_t outputs, const uint8_t* tables,
                std::vector<uint8_t*>& in, std::vector<uint8_t*>& out) {
  auto* g = const_cast<unsigned char*>(tables);
  for (size_t off = 0; off < len; off += kMaxKernelBytes) {
    const size_t n = std::min(kMaxKernelBytes, len - off);
    std::vector<unsigned char*> src(sources), dst(outputs);
    for (size_t i = 0; i < sources; ++i) src[i] = in[i] + off;
    for (size_t i = 0; i < outputs; ++i) dst[i] = out[i] + off;
    ec_encode_data(static_cast<int>(n), static_cast<int>(sources), static_cast<int>(outputs), g, src.data(),
                   dst.data());
  }
}


base::Result<void, BlobError> reconstruct_failure(const char* name) {
  return base::fail(BlobError::backend(fmt::format("RS reconstruct_data failed: {}", name)));
}

}  // namespace

namespace detail {

// Recycles shard buffers: `take` hands out one of at least `len` bytes
// (contents undefined: the kernels overwrite every byte), and a buffer whose
// last holder lets go returns here while the pool keeps under its cap.
// Safe for concurrent use; a buffer released after the pool is gone is
// freed.
class ShardPool : public std::enable_shared_from_this<ShardPool> {
 public:
  static constexpr size_t kMaxKeptBytes = size_t{16} << 20;

  std::shared_ptr<uint8_t[]> take(size_t len) {
    uint8_t* p = nullptr;
    size_t cap = len;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < free_.size(); ++i) {
        // A buffer much larger than asked would pin memory for a small shard.
        if (free_[i].cap >= len && free_[i].cap / 2 <= len) {
          p = free_[i].p;
          cap = free_[i].cap;
          kept_ -= cap;
          free_[i] = free_.back();
          free_.pop_back();
          break;
        }
      }
    }
    if (!p) p = new uint8_t[cap];
    return std::shared_ptr<uint8_t[]>(p, [pool = weak_from_this(), cap](uint8_t* q) {
      if (auto live = pool.lock()) live->give(q, cap);
      else delete[] q;
    });
  }

  ~ShardPool() {
    for (auto& f : free_) delete[] f.p;
  }

 private:
  struct Free {
    uint8_t* p;
    size_t cap;
  };
  void give(uint8_t* p, size_t cap) {
    {
      std::lock_guard lk(mu_);
      if (kept_ + cap <= kMaxKeptBytes) {
        free_.push_back({p, cap});
        kept_ += cap;
        return;
      }
    }
    delete[] p;
  }

  std::mutex mu_;
  std::vector<Free> free_;  // under mu_
  size_t kept_ = 0;         // under mu_
};

}  // namespace detail

base::Result<void, BlobError> RsParams::validate(uint8_t k, uint8_t m) {
  if (k == 0) return base::fail(BlobError::backend("RS params: k must be >= 1; zero-data stripe is invalid"));
  if (m == 0)
    return base::fail(BlobError::backend("RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"));
  const unsigned sum = unsigned{k} + m;
  if (sum > 255)
    return base::fail(
        BlobError::backend(fmt::format("RS params: k + m = {} exceeds the wire-format maximum {}", sum, 255)));
  return {};
}

base::Result<std::shared_ptr<const RsEncoder>, BlobError> RsEncoder::create(uint8_t k, uint8_t m) {
  if (auto v = RsParams::validate(k, m); !v) return base::fail(std::move(v.error()));
  auto e = detail::gf256::encoding_matrix(k, m);
  if (e.empty())
    return base::fail(BlobError::backend(
        fmt::format("RS encoder construction failed for (k={}, m={}): {}", k, m, "SingularMatrix")));
  return std::make_shared<const RsEncoder>(k, m, std::move(e));
}

RsEncoder::RsEncoder(uint8_t k, uint8_t m, std::vector<uint8_t> matrix)
    : k_(k),
      m_(m),
      matrix_(std::move(matrix)),
      parity_tables_(size_t{32} * k * m),
      pool_(std::make_shared<detail::ShardPool>()) {
  ec_init_tables(k_, m_, matrix_.data() + size_t{k_} * k_, parity_tables_.data());
}

base::Result<std::vector<base::Bytes>, BlobError> RsEncoder::encode(
    std::span<const std::span<const uint8_t>> data) const {
  if (data.size() != k_)
    return base::fail(BlobError::backend(fmt::format("RS encode: expected {} data shards, got {}", k_, data.size())));
  if (data.empty() || data[0].empty()) return base::fail(BlobError::backend("RS encode: data shards must be non-empty"));
  const size_t len = data[0].size();
  for (const auto& d : data)
    if (d.size() != len)
      return base::fail(BlobError::backend(
          "RS encode: all data shards must be the same length (caller is responsible for zero-padding short "
          "chunks)"));
  std::vector<uint8_t*> in(k_), out(m_);
  for (size_t i = 0; i < k_; ++i) in[i] = const_cast<uint8_t*>(data[i].data());
  std::vector<std::shared_ptr<uint8_t[]>> bufs(m_);
  for (size_t j = 0; j < m_; ++j) {
    bufs[j] = pool_->take(len);
    out[j] = bufs[j].get();
  }
  run_kernel(len, k_, m_, parity_tables_.data(), in, out);
  std::vector<base::Bytes> parity;
  parity.reserve(m_);
  for (auto& b : bufs) {
    const uint8_t* p = b.get();
    parity.push_back(base::Bytes::from_owner(std::move(b), {p, len}));
  }
  return parity;
}

base::Result<void, BlobError> RsEncoder::reconstruct_data(std::vector<std::optional<base::Bytes>>& slots) const {
  const size_t total = size_t{k_} + m_;
  if (slots.size() != total)
    return base::fail(BlobError::backend(fmt::format("RS reconstruct_data: expected {} shard slots (k={} + m={}), got {}",
                                                     total, k_, m_, slots.size())));
  size_t present = 0;
  size_t len = 0;
  for (const auto& s : slots) {
    if (!s) continue;
    if (s->empty()) return reconstruct_failure("EmptyShard");
    if (present == 0) len = s->size();
    else if (s->size() != len) return reconstruct_failure("IncorrectShardSize");
    ++present;
  }
  if (present == total) return {};
  if (present < k_) return reconstruct_failure("TooFewShardsPresent");

  std::vector<size_t> rows;  // the first k present shards
  for (size_t i = 0; i < total && rows.size() < k_; ++i)
    if (slots[i]) rows.push_back(i);
  std::vector<size_t> missing;
  for (size_t d = 0; d < k_; ++d)
    if (!slots[d]) missing.push_back(d);
  if (missing.empty()) return {};

  std::vector<uint8_t> b(size_t{k_} * k_);
  for (size_t r = 0; r < k_; ++r) std::memcpy(&b[r * k_], &matrix_[rows[r] * k_], k_);
  std::vector<uint8_t> b_inv;
  if (!detail::gf256::invert(b, k_, b_inv)) return reconstruct_failure("SingularMatrix");
  // Data shard d is row d of B^-1 applied to the present shards.
  std::vector<uint8_t> decode(missing.size() * k_);
  for (size_t i = 0; i < missing.size(); ++i) std::memcpy(&decode[i * k_], &b_inv[missing[i] * k_], k_);
  std::vector<uint8_t> tables(size_t{32} * k_ * missing.size());
  ec_init_tables(k_, static_cast<int>(missing.size()), decode.data(), tables.data());

  std::vector<uint8_t*> in(k_), out(missing.size());
  for (size_t r = 0; r < k_; ++r) in[r] = const_cast<uint8_t*>(slots[rows[r]]->data());
  std::vector<std::shared_ptr<uint8_t[]>> bufs(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    bufs[i] = pool_->take(len);
    out[i] = bufs[i].get();
  }
  run_kernel(len, k_, missing.size(), tables.data(), in, out);
  for (size_t i = 0; i < missing.size(); ++i) {
    const uint8_t* p = bufs[i].get();
    slots[missing[i]] = base::Bytes::from_owner(std::move(bufs[i]), {p, len});
  }
  return {};
}

RsStriper::RsStriper(std::shared_ptr<const RsEncoder> encoder) : encoder_(std::move(encoder)) {
  pending_.reserve(encoder_->k());
}

base::Result<std::optional<ClosedStripe>, BlobError> RsStriper::push_chunk(base::Bytes bytes, const ChunkRefV3& ref) {
  if (!ref.role.is_data())
    return base::fail(BlobError::backend(
        "RsStriper::push_chunk received a non-data chunk; striper only accepts Data role chunks (parity is "
        "computed internally)"));
  pending_.push_back(Pending{std::move(bytes), ref});
  const size_t k = encoder_->k();
  if (pending_.size() < k) return std::optional<ClosedStripe>();
  std::vector<Pending> stripe = std::exchange(pending_, {});
  pending_.reserve(k);
  if (stripe.size() != k)
    return base::fail(BlobError::backend(
        fmt::format("RS striper: stripe close expected exactly {} data shards, got {}", k, stripe.size())));
  size_t s = 0;
  for (const auto& p : stripe) s = std::max(s, p.bytes.size());
  if (s == 0) s = 1;
  // Short chunks are coded as if zero-padded; the padding is never stored.
  std::vector<std::vector<uint8_t>> padded;
  std::vector<std::span<const uint8_t>> shards;
  shards.reserve(k);
  for (const auto& p : stripe) {
    if (p.bytes.size() == s) {
      shards.push_back(p.bytes.span());
      continue;
    }
    std::vector<uint8_t> copy(s, 0);
    if (!p.bytes.empty()) std::memcpy(copy.data(), p.bytes.data(), p.bytes.size());
    padded.push_back(std::move(copy));
    shards.push_back(padded.back());
  }
  auto parity = encoder_->encode(shards);
  if (!parity) return base::fail(std::move(parity.error()));
  ClosedStripe out;
  out.block.encoding = Encoding::reed_solomon(encoder_->k(), encoder_->m());
  out.block.chunks.reserve(k + encoder_->m());
  for (const auto& p : stripe) out.block.chunks.push_back(p.ref);
  for (size_t j = 0; j < parity->size(); ++j)
    out.block.chunks.push_back(
        ChunkRefV3{blob_hash((*parity)[j].span()), static_cast<uint32_t>(s), ChunkRole::parity(static_cast<uint8_t>(j))});
  if (auto v = out.block.validate(); !v) return base::fail(std::move(v.error()));
  out.parity = std::move(*parity);
  return std::optional<ClosedStripe>(std::move(out));
}

std::optional<ClosedStripe> RsStriper::finalize() && {
  if (pending_.empty()) return std::nullopt;
  ClosedStripe out;
  out.block.encoding = Encoding::replicated();
  for (const auto& p : pending_) out.block.chunks.push_back(p.ref);
  pending_.clear();
  return out;
}

}  // namespace zav::brimholt
