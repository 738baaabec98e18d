#include "zura/transport/ack_ranges.h"

#include "base/byte_io.h"

namespace zav::zura {

base::Bytes StreamAckRanges::encode() const {
  std::vector<uint8_t> out;
  out.reserve(kAckRangesHeaderSize + kAckRangeSize * ranges.size());
  base::ByteWriter w(out);
  w.u64le(stream_id);
  w.u64le(ack_seq);
  for (const SeqRange& r : ranges) {
    w.u64le(r.start);
    w.u64le(r.end);
  }
  return base::Bytes(std::move(out));
}

std::optional<StreamAckRanges> StreamAckRanges::decode(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < kAckRangesMinSize || n > kAckRangesMaxSize || n % kAckRangeSize != 0) return std::nullopt;
  const uint8_t* p = bytes.data();
  StreamAckRanges m;
  m.stream_id = base::load_le<uint64_t>(p);
  m.ack_seq = base::load_le<uint64_t>(p + 8);
  const size_t count = (n - kAckRangesHeaderSize) / kAckRangeSize;
  m.ranges.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* r = p + kAckRangesHeaderSize + k * kAckRangeSize;
    SeqRange range{base::load_le<uint64_t>(r), base::load_le<uint64_t>(r + 8)};
    if (range.start >= range.end || range.start <= m.ack_seq) return std::nullopt;
    if (k > 0 && range.end >= m.ranges.back().start) return std::nullopt;
    m.ranges.push_back(range);
  }
  return m;
}

}  // namespace zav::zura
