#include "ulbrin/result_row.h"

#include <fmt/format.h>

namespace zav::ulbrin {

std::string SeqNum::debug_string() const { return fmt::format("SeqNum({})", value); }

std::string SeqRange::debug_string() const {
  return start.debug_string() + ".." + end.debug_string();
}

void encode_result_row(base::compact::Writer& w, const ResultRow& row) {
  w.u64(row.origin);
  w.u64(row.seq.value);
  w.bytes(row.payload);
}

base::Result<ResultRow, base::CompactError> decode_result_row(base::compact::Reader& r) {
  ResultRow row;
  auto origin = r.u64();
  if (!origin) return base::fail(origin.error());
  auto seq = r.u64();
  if (!seq) return base::fail(seq.error());
  auto payload = r.bytes();
  if (!payload) return base::fail(payload.error());
  row.origin = *origin;
  row.seq = SeqNum(*seq);
  row.payload.assign(payload->begin(), payload->end());
  return row;
}

}  // namespace zav::ulbrin
