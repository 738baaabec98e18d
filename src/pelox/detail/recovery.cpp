#include "pelox/detail/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "pelox/disk_format.h"

namespace zav::pelox::detail {
namespace fs = std::filesystem;

GenerationScan scan_bytes(std::optional<std::span<const uint8_t>> idx, std::vector<uint8_t> dat,
                          std::optional<std::span<const uint8_t>> ts) {
  GenerationScan s;
  std::vector<PeloxEntry> records;
  if (idx) {
    s.idx_present = true;
    s.idx_file_len = idx->size();
    const size_t n = idx->size() / kIndexRecordSize;
    s.idx_torn = idx->size() % kIndexRecordSize != 0;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      records.push_back(PeloxEntry::decode(idx->subspan(i * kIndexRecordSize).first<kIndexRecordSize>()));
    }
  }
  s.dat_file_len = dat.size();

  // Trailing heap records whose payloads did not reach "dat" are torn
  // appends: cut at the earliest of them, inline records after it included.
  size_t cut = records.size();
  for (size_t i = records.size(); i-- > 0;) {
    if (records[i].is_inline()) continue;
    if (records[i].payload_end() <= dat.size()) break;
    cut = i;
  }
  if (cut < records.size()) {
    s.payload_torn = true;
    records.resize(cut);
  }
  s.indexed = records.size();

  uint64_t max_end = 0;
  for (const PeloxEntry& e : records) {
    if (!e.is_inline()) max_end = std::max(max_end, e.payload_end());
  }
  if (max_end < dat.size()) {
    s.trailing_data = true;
    dat.resize(static_cast<size_t>(max_end));
  }

  std::optional<std::vector<uint64_t>> read_ts;
  if (ts) {
    s.ts_file_len = ts->size();
    read_ts = parse_timestamps(*ts, records.size());
  }

  std::vector<PeloxEntry> kept;
  std::vector<uint64_t> kept_ts;
  kept.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const PeloxEntry& e = records[i];
    bool ok;
    if (e.is_inline()) {
      const auto bytes = e.inline_bytes();
      ok = payload_checksum(bytes) == e.checksum();
    } else {
      ok = e.payload_end() <= dat.size() &&
           payload_checksum(std::span<const uint8_t>(dat).subspan(e.payload_offset, e.payload_len)) == e.checksum();
    }
    if (!ok) {
      ++s.verify_dropped;
      continue;
    }
    kept.push_back(e);
    if (read_ts) kept_ts.push_back(i < read_ts->size() ? (*read_ts)[i] : 0);
  }

  for (size_t i = 1; i < kept.size(); ++i) {
    if (kept[i].seq <= kept[i - 1].seq) {
      s.order_dropped = kept.size() - i;
      kept.resize(i);
      break;
    }
  }
  if (read_ts) {
    kept_ts.resize(kept.size());
    s.timestamps = std::move(kept_ts);
  }
  s.entries = std::move(kept);
  s.dat = std::move(dat);
  return s;
}

namespace {

base::Result<std::optional<std::vector<uint8_t>>, PeloxError> read_if_present(const fs::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::vector<uint8_t>>{};
  auto bytes = read_payload(path);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

std::optional<std::span<const uint8_t>> view(const std::optional<std::vector<uint8_t>>& v) {
  if (!v) return std::nullopt;
  return std::span<const uint8_t>(*v);
}

}  // namespace

base::Result<GenerationScan, PeloxError> scan_generation(const fs::path& gen_dir) {
  auto idx = read_if_present(gen_dir / kIdxName);
  if (!idx) return base::fail(std::move(idx.error()));
  auto dat = read_payload(gen_dir / kDatName);
  if (!dat) return base::fail(std::move(dat.error()));
  auto ts = read_if_present(gen_dir / kTsName);
  if (!ts) return base::fail(std::move(ts.error()));
  return scan_bytes(view(*idx), std::move(*dat), view(*ts));
}

}  // namespace zav::pelox::detail
