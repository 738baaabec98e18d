#include "brimholt/byte_stream.h"

#include <fmt/format.h>

#include <deque>
#include <limits>

#include "rt/asio.h"

namespace zav::brimholt {

namespace {

constexpr uint64_t kMaxReservedHint = 16'777'216;

class VectorStream final : public BlobByteStream {
 public:
  explicit VectorStream(std::vector<BlobChunk> items) : items_(items.begin(), items.end()) {}
  Task<std::optional<BlobChunk>> next() override {
    if (items_.empty()) co_return std::nullopt;
    BlobChunk item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<BlobChunk> items_;
};

}  // namespace

BlobByteStreamBox stream_of(std::vector<BlobChunk> items) { return std::make_unique<VectorStream>(std::move(items)); }

Task<base::Result<base::Bytes, BlobError>> collect_stream(BlobByteStream& stream, std::optional<uint64_t> size_hint,
                                                          uint64_t cap) {
  base::BytesMut buf;
  if (size_hint && *size_hint >= 1 && *size_hint <= kMaxReservedHint) buf.reserve(*size_hint);
  while (auto item = co_await stream.next()) {
    if (!*item) co_return base::fail(std::move(item->error()));
    const base::Bytes& chunk = **item;
    const uint64_t have = buf.size();
    const uint64_t total = chunk.size() > std::numeric_limits<uint64_t>::max() - have
                               ? std::numeric_limits<uint64_t>::max()
                               : have + chunk.size();
    if (total > cap)
      co_return base::fail(
          BlobError::backend(fmt::format("store_stream: accumulated {} bytes exceeds {} cap", have, cap)));
    buf.append(chunk.span());
  }
  co_return std::move(buf).freeze();
}

}  // namespace zav::brimholt
