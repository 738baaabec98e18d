#include "pelox/detail/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pelox/disk_format.h"

namespace zav::pelox::detail {
namespace fs = std::filesystem;

namespace {

// Which of `n` verified records keep their seq, by lag (seq less place in
// "idx"). Appends number records one by one, and the only gaps a healthy
// generation has are records an earlier repair dropped, so along the file
// the lag never falls: it stays, or rises by the records dropped. A record
// whose seq was damaged breaks that, and so must cost only itself rather
// than everything after it (or, damaged upwards, push every later number
// past it). Kept: the longest run of records whose lag never falls, ending
// on the smallest lags, so no damaged number wins a tie. Nothing after the
// last record can show that its rise is a real gap, so it keeps a rise only
// where `gap_shown` finds other evidence of dropped records (their payload
// bytes between it and the record before it); otherwise it is taken for a
// damaged seq that would make the log's numbers jump. Yields positions
// among the `n`, ascending.
template <class Lag, class GapShown>
std::vector<size_t> continuing_chain(size_t n, Lag lag, GapShown gap_shown) {
  std::vector<size_t> tails;  // per run length, the record ending the run of that length with the smallest lag
  std::vector<size_t> parent(n, SIZE_MAX);
  for (size_t k = 0; k < n; ++k) {
    const __int128 key = lag(k);
    const auto at = std::upper_bound(tails.begin(), tails.end(), key,
                                     [&](__int128 v, size_t t) { return v < lag(t); });
    if (at != tails.begin()) parent[k] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(k);
    } else {
      *at = k;
    }
  }
  std::vector<size_t> chain;
  if (tails.empty()) return chain;
  for (size_t k = tails.back(); k != SIZE_MAX; k = parent[k]) chain.push_back(k);
  std::reverse(chain.begin(), chain.end());
  if (chain.size() >= 2) {
    const size_t last = chain.back();
    const size_t before = chain[chain.size() - 2];
    if (lag(last) > lag(before) && !gap_shown(before, last)) chain.pop_back();
  }
  return chain;
}

}  // namespace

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

  // Records that pass their checksum, with their place in "idx".
  struct Verified {
    PeloxEntry entry;
    size_t pos;
  };
  std::vector<Verified> verified;
  verified.reserve(records.size());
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
    verified.push_back({e, i});
  }

  const auto lag = [&](size_t k) {
    return static_cast<__int128>(verified[k].entry.seq) - static_cast<__int128>(verified[k].pos);
  };
  // Payloads lie back to back in "dat" in append order, and a repair keeps
  // the bytes of the records it drops: a hole before a heap record's payload
  // is where dropped records were.
  const auto gap_shown = [&](size_t before, size_t last) {
    const PeloxEntry& e = verified[last].entry;
    if (e.is_inline()) return false;
    for (size_t k = before + 1; k-- > 0;) {
      const PeloxEntry& p = verified[k].entry;
      if (!p.is_inline()) return e.payload_offset > p.payload_end();
    }
    return e.payload_offset > 0;
  };
  const std::vector<size_t> chain = continuing_chain(verified.size(), lag, gap_shown);
  s.order_dropped = verified.size() - chain.size();
  // The chain ascends, so a gap before its last position is a record cut out of the middle.
  s.order_dropped_inside = !chain.empty() && chain.back() + 1 != chain.size();
  std::vector<PeloxEntry> kept;
  std::vector<uint64_t> kept_ts;
  kept.reserve(chain.size());
  for (size_t k : chain) {
    const size_t i = verified[k].pos;
    kept.push_back(verified[k].entry);
    if (read_ts) kept_ts.push_back(i < read_ts->size() ? (*read_ts)[i] : 0);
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
