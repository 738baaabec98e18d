#include "ulbrin/join.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/compact_writer.h"
#include "ulbrin/detail/join_table.h"
#include "ulbrin/row_view.h"

namespace zav::ulbrin {
namespace {

using KeyedRow = std::pair<std::string, ResultRow>;

void put_le(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// The mode with the intrinsic names of Field resolved.
JoinKeyMode::Kind effective_kind(const JoinKeyMode& mode) {
  if (mode.kind != JoinKeyMode::Kind::Field) return mode.kind;
  if (mode.path == "origin") return JoinKeyMode::Kind::Origin;
  if (mode.path == "seq") return JoinKeyMode::Kind::Seq;
  if (mode.path == "origin,seq") return JoinKeyMode::Kind::OriginSeq;
  return JoinKeyMode::Kind::Field;
}

struct Partition {
  std::vector<KeyedRow> keyed;
  std::vector<ResultRow> unkeyed;
};

// Keyed pairs and keyless rows, both in input order; keyless rows are kept
// only when asked for.
Partition partition(std::vector<ResultRow>& rows, const JoinKeyMode& mode, bool keep_unkeyed) {
  Partition p;
  p.keyed.reserve(rows.size());
  for (ResultRow& row : rows) {
    if (auto key = try_encode_join_key(row, mode)) {
      p.keyed.emplace_back(std::move(*key), std::move(row));
    } else if (keep_unkeyed) {
      p.unkeyed.push_back(std::move(row));
    }
  }
  rows.clear();
  return p;
}

bool key_less(const KeyedRow& a, const KeyedRow& b) { return a.first < b.first; }

}  // namespace

std::optional<std::string> try_encode_join_key(const ResultRow& row, const JoinKeyMode& mode) {
  const JoinKeyMode::Kind kind = effective_kind(mode);
  if (kind == JoinKeyMode::Kind::Field) return extract_string_projection(row, mode.path);
  std::string key;
  if (kind != JoinKeyMode::Kind::Seq) put_le(key, row.origin);
  if (kind != JoinKeyMode::Kind::Origin) put_le(key, row.seq.value);
  return key;
}

ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right) {
  ResultRow out;
  out.payload.reserve(2 + (left ? left->payload.size() + 20 : 0) + (right ? right->payload.size() + 20 : 0));
  base::compact::Writer w(out.payload);
  for (const ResultRow* side : {left, right}) {
    w.u8(side ? 1 : 0);
    if (side) encode_result_row(w, *side);
  }
  return out;
}

base::Result<JoinedRowPayload, base::CompactError> decode_joined_row(std::span<const uint8_t> payload) {
  base::compact::Reader r(payload);
  auto left = r.option(decode_result_row);
  if (!left) return base::fail(left.error());
  auto right = r.option(decode_result_row);
  if (!right) return base::fail(right.error());
  return JoinedRowPayload{std::move(*left), std::move(*right)};
}

namespace {

ZuraError build_side_too_large(uint64_t limit) {
  return ZuraError::JoinMemoryExceeded{limit, std::string(kJoinMemoryContext)};
}

// Keys as the hash tables hold them: the key bytes, or for the intrinsic
// keys the numbers behind them. `bytes` is the encoded length charged.
struct BytesKeys {
  using Key = std::string;
  const JoinKeyMode& mode;
  std::optional<Key> operator()(const ResultRow& row) const { return try_encode_join_key(row, mode); }
  static size_t bytes(const Key& k) { return k.size(); }
};
struct IntrinsicKeys {
  using Key = detail::IntrinsicKey;
  JoinKeyMode::Kind kind;
  std::optional<Key> operator()(const ResultRow& row) const {
    return Key{kind == JoinKeyMode::Kind::Seq ? 0 : row.origin, kind == JoinKeyMode::Kind::Origin ? 0 : row.seq.value};
  }
  size_t bytes(const Key&) const { return kind == JoinKeyMode::Kind::OriginSeq ? 16 : 8; }
};

// Calls f(keys) with the key maker that fits the mode.
template <class F>
auto with_keys(const JoinKeyMode& mode, F&& f) {
  const JoinKeyMode::Kind kind = effective_kind(mode);
  if (kind == JoinKeyMode::Kind::Field) return f(BytesKeys{mode});
  return f(IntrinsicKeys{kind});
}

// Fills `table` with the keyed rows of `build`; the keyless ones go to
// `unkeyed` when it is given, in input order.
template <class Keys>
bool build_table(const std::vector<ResultRow>& build, const Keys& keys, detail::BuildTable<typename Keys::Key>& table,
                 std::vector<size_t>* unkeyed) {
  table.reserve(build.size());
  for (size_t i = 0; i < build.size(); ++i) {
    if (auto key = keys(build[i])) {
      const size_t n = keys.bytes(*key);
      if (!table.add(std::move(*key), n, i)) return false;
    } else if (unkeyed) {
      unkeyed->push_back(i);
    }
  }
  return true;
}

}  // namespace

JoinResult sort_merge_join(std::vector<ResultRow> left, std::vector<ResultRow> right, const JoinKeyMode& mode,
                           JoinKind kind) {
  const bool keep_left = kind == JoinKind::LeftOuter || kind == JoinKind::FullOuter;
  const bool keep_right = kind == JoinKind::RightOuter || kind == JoinKind::FullOuter;
  Partition l = partition(left, mode, keep_left);
  Partition r = partition(right, mode, keep_right);
  std::stable_sort(l.keyed.begin(), l.keyed.end(), key_less);
  std::stable_sort(r.keyed.begin(), r.keyed.end(), key_less);

  std::vector<ResultRow> out;
  size_t i = 0, j = 0;
  while (i < l.keyed.size() && j < r.keyed.size()) {
    const std::string& lk = l.keyed[i].first;
    const std::string& rk = r.keyed[j].first;
    if (lk < rk) {
      if (keep_left) out.push_back(encode_joined_row(&l.keyed[i].second, nullptr));
      ++i;
    } else if (rk < lk) {
      if (keep_right) out.push_back(encode_joined_row(nullptr, &r.keyed[j].second));
      ++j;
    } else {
      size_t i_end = i, j_end = j;
      while (i_end < l.keyed.size() && l.keyed[i_end].first == lk) ++i_end;
      while (j_end < r.keyed.size() && r.keyed[j_end].first == rk) ++j_end;
      for (size_t a = i; a < i_end; ++a) {
        for (size_t b = j; b < j_end; ++b) out.push_back(encode_joined_row(&l.keyed[a].second, &r.keyed[b].second));
      }
      i = i_end;
      j = j_end;
    }
  }
  if (keep_left) {
    for (; i < l.keyed.size(); ++i) out.push_back(encode_joined_row(&l.keyed[i].second, nullptr));
    for (const ResultRow& row : l.unkeyed) out.push_back(encode_joined_row(&row, nullptr));
  }
  if (keep_right) {
    for (; j < r.keyed.size(); ++j) out.push_back(encode_joined_row(nullptr, &r.keyed[j].second));
    for (const ResultRow& row : r.unkeyed) out.push_back(encode_joined_row(nullptr, &row));
  }
  return out;
}

JoinResult hash_join_one_sided(std::vector<ResultRow> build, std::vector<ResultRow> probe, const JoinKeyMode& mode,
                               bool keep_unmatched_build, bool build_is_right, uint64_t build_limit) {
  return with_keys(mode, [&](const auto& keys) -> JoinResult {
    detail::BuildTable<typename std::remove_cvref_t<decltype(keys)>::Key> table(build, build_limit);
    std::vector<size_t> unkeyed;
    if (!build_table(build, keys, table, keep_unmatched_build ? &unkeyed : nullptr)) {
      return base::fail(build_side_too_large(build_limit));
    }
    // Build and probe rows in the operator's left/right positions.
    auto joined = [build_is_right](const ResultRow* built, const ResultRow* probed) {
      return build_is_right ? encode_joined_row(probed, built) : encode_joined_row(built, probed);
    };
    std::vector<ResultRow> out;
    for (const ResultRow& row : probe) {
      if (auto key = keys(row)) table.match(*key, [&](size_t b) { out.push_back(joined(&build[b], &row)); });
    }
    if (keep_unmatched_build) {
      table.each_unmatched([&](size_t b) { out.push_back(joined(&build[b], nullptr)); });
      for (size_t b : unkeyed) out.push_back(joined(&build[b], nullptr));
    }
    return out;
  });
}

JoinResult hash_join_full_outer(std::vector<ResultRow> left, std::vector<ResultRow> right, const JoinKeyMode& mode,
                                uint64_t build_limit) {
  return with_keys(mode, [&](const auto& keys) -> JoinResult {
    detail::BuildTable<typename std::remove_cvref_t<decltype(keys)>::Key> table(right, build_limit);
    std::vector<size_t> unkeyed;
    if (!build_table(right, keys, table, &unkeyed)) return base::fail(build_side_too_large(build_limit));
    std::vector<ResultRow> out;
    for (const ResultRow& row : left) {
      bool matched = false;
      if (auto key = keys(row)) {
        table.match(*key, [&](size_t r) {
          matched = true;
          out.push_back(encode_joined_row(&row, &right[r]));
        });
      }
      if (!matched) out.push_back(encode_joined_row(&row, nullptr));
    }
    table.each_unmatched([&](size_t r) { out.push_back(encode_joined_row(nullptr, &right[r])); });
    for (size_t r : unkeyed) out.push_back(encode_joined_row(nullptr, &right[r]));
    return out;
  });
}

JoinResult execute_join(std::vector<ResultRow> left, std::vector<ResultRow> right, const JoinKeyMode& mode,
                        JoinKind kind, JoinStrategy strategy) {
  if (strategy == JoinStrategy::SortMerge) return sort_merge_join(std::move(left), std::move(right), mode, kind);
  switch (kind) {
    case JoinKind::Inner: return hash_join_one_sided(std::move(left), std::move(right), mode, false, false);
    case JoinKind::LeftOuter: return hash_join_one_sided(std::move(left), std::move(right), mode, true, false);
    case JoinKind::RightOuter: return hash_join_one_sided(std::move(right), std::move(left), mode, true, true);
    case JoinKind::FullOuter: break;
  }
  return hash_join_full_outer(std::move(left), std::move(right), mode);
}

}  // namespace zav::ulbrin
