// The log's on-disk records: index records, the manifest, the timestamp
// file, and one generation read back whole (idx, dat and ts as the first
// three parts of the input).
#include <array>
#include <optional>
#include <vector>

#include "base/byte_io.h"
#include "fuzz.h"
#include "pelox/detail/recovery.h"
#include "pelox/disk_format.h"
#include "pelox/entry.h"

ZAV_FUZZ_TARGET(pelox) {
  using namespace zav;
  if (in.empty()) return;
  auto body = in.subspan(1);
  switch (in[0] % 4) {
    case 0:
      for (size_t off = 0; off + pelox::kIndexRecordSize <= body.size(); off += pelox::kIndexRecordSize) {
        const auto e = pelox::PeloxEntry::decode(body.subspan(off).first<pelox::kIndexRecordSize>());
        std::array<uint8_t, pelox::kIndexRecordSize> again{};
        e.encode(again);
        fuzz::require(pelox::PeloxEntry::decode(again) == e);
      }
      break;
    case 1:
      if (auto gen = pelox::decode_manifest(body)) {
        const auto bytes = pelox::encode_manifest(*gen);
        fuzz::require(pelox::decode_manifest(bytes) == gen);
      }
      break;
    case 2:
      (void)pelox::parse_timestamps(body, body.size() / pelox::kTimestampSize);
      (void)pelox::parse_timestamps(body, body.size() / pelox::kTimestampSize + 1);
      break;
    default: {
      // Two u16 lengths, then idx, dat and ts; a length of 0xFFFF is an absent file.
      if (body.size() < 4) return;
      const size_t idx_len = base::load_le<uint16_t>(body.data());
      const size_t dat_len = base::load_le<uint16_t>(body.data() + 2);
      auto rest = body.subspan(4);
      std::optional<std::span<const uint8_t>> idx;
      if (idx_len != 0xFFFF) {
        if (idx_len > rest.size()) return;
        idx = rest.first(idx_len);
        rest = rest.subspan(idx_len);
      }
      if (dat_len > rest.size()) return;
      std::vector<uint8_t> dat(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dat_len));
      const auto ts = rest.subspan(dat_len);
      const auto scan = pelox::detail::scan_bytes(idx, std::move(dat), ts);
      // What survives is numbered upwards, and has one timestamp each.
      for (size_t i = 1; i < scan.entries.size(); ++i) fuzz::require(scan.entries[i - 1].seq < scan.entries[i].seq);
      if (scan.timestamps) fuzz::require(scan.timestamps->size() == scan.entries.size());
    }
  }
}
