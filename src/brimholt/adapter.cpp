#include "brimholt/adapter.h"

#include "rt/asio.h"

namespace zav::brimholt {

BlobStat stat_from_ref(const BlobRef& ref) {
  BlobStat s;
  s.size = ref.content_size();
  s.encoding = ref.encoding();
  return s;
}

Task<BlobResult<void>> BlobAdapter::store_stream(const BlobRef& ref, BlobByteStreamBox stream,
                                                 std::optional<uint64_t> size_hint) {
  auto buf = co_await collect_stream(*stream, size_hint, kStoreStreamCapBytes);
  if (!buf) co_return base::fail(std::move(buf.error()));
  co_return co_await store(ref, std::move(*buf));
}

Task<BlobResult<void>> BlobAdapter::delete_blob(const BlobRef&) { co_return BlobResult<void>{}; }

Task<BlobResult<void>> BlobAdapter::prefetch(const BlobRef&) { co_return BlobResult<void>{}; }

Task<BlobResult<BlobStat>> BlobAdapter::stat(const BlobRef& ref) { co_return stat_from_ref(ref); }

Task<BlobResult<std::vector<BlobRef>>> BlobAdapter::list() { co_return std::vector<BlobRef>{}; }

}  // namespace zav::brimholt
