#include "brimholt/refcount.h"

namespace zav::brimholt {

std::shared_ptr<BlobRefcountTable> BlobRefcountTable::create() { return std::make_shared<BlobRefcountTable>(); }

void BlobRefcountTable::store_observed(const BlobHash& hash, uint64_t size_bytes, uint64_t now_ms) {
  map_.upsert(
      hash, [&] { return RefcountEntry{size_bytes, now_ms, now_ms, 0}; },
      [&](RefcountEntry& e) {
        e.last_observed_ms = now_ms;
        if (!e.size_bytes) e.size_bytes = size_bytes;
      });
}

uint64_t BlobRefcountTable::zero_refcount_count() const {
  uint64_t n = 0;
  map_.for_each([&](const BlobHash&, const RefcountEntry& e) { n += e.refcount == 0; });
  return n;
}

}  // namespace zav::brimholt
