// Joins: the kind x strategy matrix, key bytes, payloads and the build budget.
#include <algorithm>

#include "test_util.h"
#include "ulbrin/detail/join_table.h"
#include "ulbrin/join.h"

namespace zav::ulbrin {
namespace {

using namespace test;
using Labels = std::vector<std::string>;

// "1|11" for a joined row of the left row with seq 1 and the right row with
// seq 11; a missing side is "-".
std::string label(const ResultRow& joined) {
  EXPECT_EQ(joined.origin, 0u);
  EXPECT_EQ(joined.seq, SeqNum(0));
  auto p = decode_joined_row(joined.payload);
  EXPECT_TRUE(p) << hex(joined.payload);
  if (!p) return "?";
  auto side = [](const std::optional<ResultRow>& r) { return r ? std::to_string(r->seq.value) : std::string("-"); };
  return side(p->left) + "|" + side(p->right);
}

Labels labels(const JoinResult& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  Labels out;
  if (r) {
    for (const ResultRow& row : *r) out.push_back(label(row));
  }
  return out;
}

// Keys are the projection of k: two rows with key "b" on the left, three on
// the right, one key on each side alone, and one keyless row on each side.
std::vector<ResultRow> left_rows() {
  return {row(1, 1, R"({"k":"a"})"), row(1, 2, R"({"k":"b"})"), row(1, 3, R"({"k":"b"})"), row(1, 4, "junk"),
          row(1, 5, R"({"k":"d"})")};
}
std::vector<ResultRow> right_rows() {
  return {row(2, 11, R"({"k":"b"})"), row(2, 12, R"({"k":"c"})"), row(2, 13, R"({"k":"b"})"), row(2, 14, "{}"),
          row(2, 15, R"({"k":"b"})")};
}

// The output in three parts: what comes first in a fixed order, the
// unmatched build rows whose order the hash table decides, and the rest.
struct Expected {
  Labels head;
  Labels any_order;
  Labels tail;
};

void expect_output(const Labels& got, const Expected& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.head.size() + want.any_order.size() + want.tail.size()) << what;
  const auto mid = got.begin() + static_cast<ptrdiff_t>(want.head.size());
  const auto tail = got.end() - static_cast<ptrdiff_t>(want.tail.size());
  EXPECT_EQ(Labels(got.begin(), mid), want.head) << what;
  Labels middle(mid, tail), any = want.any_order;
  std::sort(middle.begin(), middle.end());
  std::sort(any.begin(), any.end());
  EXPECT_EQ(middle, any) << what;
  EXPECT_EQ(Labels(tail, got.end()), want.tail) << what;
}

TEST(Join, KindTimesStrategyMatrix) {
  const Labels pairs_left_major = {"2|11", "2|13", "2|15", "3|11", "3|13", "3|15"};
  const Labels pairs_probe_major = {"2|11", "3|11", "2|13", "3|13", "2|15", "3|15"};
  struct Case {
    JoinKind kind;
    JoinStrategy strategy;
    Expected want;
  };
  auto cat = [](Labels a, const Labels& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto SM = JoinStrategy::SortMerge;
  const auto HB = JoinStrategy::HashBroadcast;
  const std::vector<Case> cases = {
      {JoinKind::Inner, SM, {pairs_left_major, {}, {}}},
      {JoinKind::LeftOuter, SM, {cat(cat({"1|-"}, pairs_left_major), {"5|-", "4|-"}), {}, {}}},
      {JoinKind::RightOuter, SM, {cat(pairs_left_major, {"-|12", "-|14"}), {}, {}}},
      {JoinKind::FullOuter, SM, {cat(cat({"1|-"}, pairs_left_major), {"-|12", "5|-", "4|-", "-|14"}), {}, {}}},
      // Build left, probe right: by probe row, then the unmatched build rows, then the keyless ones.
      {JoinKind::Inner, HB, {pairs_probe_major, {}, {}}},
      {JoinKind::LeftOuter, HB, {pairs_probe_major, {"1|-", "5|-"}, {"4|-"}}},
      // Build right, probe left.
      {JoinKind::RightOuter, HB, {pairs_left_major, {"-|12"}, {"-|14"}}},
      {JoinKind::FullOuter, HB, {cat(cat({"1|-"}, pairs_left_major), {"4|-", "5|-"}), {"-|12"}, {"-|14"}}},
  };
  for (const Case& c : cases) {
    const std::string what = "kind " + std::to_string(static_cast<int>(c.kind)) + " strategy " +
                             std::to_string(static_cast<int>(c.strategy));
    expect_output(labels(execute_join(left_rows(), right_rows(), JoinKeyMode::field("k"), c.kind, c.strategy)),
                  c.want, what);
  }
}

TEST(Join, DuplicateKeysMakeTheCrossProduct) {
  const std::vector<ResultRow> l = {row(7, 1), row(7, 2)};
  const std::vector<ResultRow> r = {row(7, 11), row(7, 12), row(7, 13)};
  const Labels left_major = {"1|11", "1|12", "1|13", "2|11", "2|12", "2|13"};
  const Labels probe_major = {"1|11", "2|11", "1|12", "2|12", "1|13", "2|13"};
  for (JoinKind k : {JoinKind::Inner, JoinKind::LeftOuter, JoinKind::RightOuter, JoinKind::FullOuter}) {
    EXPECT_EQ(labels(execute_join(l, r, JoinKeyMode::origin(), k, JoinStrategy::SortMerge)), left_major);
    const bool build_left = k == JoinKind::Inner || k == JoinKind::LeftOuter;
    EXPECT_EQ(labels(execute_join(l, r, JoinKeyMode::origin(), k, JoinStrategy::HashBroadcast)),
              build_left ? probe_major : left_major);
  }
}

TEST(Join, EmptySides) {
  const std::vector<ResultRow> l = {row(1, 1), row(256, 2), row(3, 3)};
  for (auto s : {JoinStrategy::SortMerge, JoinStrategy::HashBroadcast}) {
    EXPECT_EQ(labels(execute_join(l, {}, JoinKeyMode::origin(), JoinKind::Inner, s)), Labels{});
    EXPECT_EQ(labels(execute_join({}, l, JoinKeyMode::origin(), JoinKind::Inner, s)), Labels{});
    EXPECT_EQ(labels(execute_join(l, {}, JoinKeyMode::origin(), JoinKind::RightOuter, s)), Labels{});
  }
  // Little-endian keys: origin 256 (00 01 ...) sorts before 1 (01 00 ...).
  EXPECT_EQ(labels(execute_join(l, {}, JoinKeyMode::origin(), JoinKind::LeftOuter, JoinStrategy::SortMerge)),
            (Labels{"2|-", "1|-", "3|-"}));
  expect_output(labels(execute_join(l, {}, JoinKeyMode::origin(), JoinKind::LeftOuter, JoinStrategy::HashBroadcast)),
                {{}, {"1|-", "2|-", "3|-"}, {}}, "hash left outer, empty right");
}

TEST(Join, SortMergeFullOuterInterleavesByKey) {
  const std::vector<ResultRow> l = {row(1, 1, R"({"k":"c"})"), row(1, 2, R"({"k":"a"})")};
  const std::vector<ResultRow> r = {row(2, 11, R"({"k":"b"})")};
  EXPECT_EQ(labels(execute_join(l, r, JoinKeyMode::field("k"), JoinKind::FullOuter, JoinStrategy::SortMerge)),
            (Labels{"2|-", "-|11", "1|-"}));
}

TEST(Join, KeyBytes) {
  const ResultRow r = row(0x0102, 0x0304, R"({"k":7,"s":"7","o":{"b":1,"a":[true]}})");
  EXPECT_EQ(hex(std::span(reinterpret_cast<const uint8_t*>(try_encode_join_key(r, JoinKeyMode::origin())->data()), 8)),
            "0201000000000000");
  EXPECT_EQ(*try_encode_join_key(r, JoinKeyMode::origin_seq()), std::string("\x02\x01\0\0\0\0\0\0\x04\x03\0\0\0\0\0\0", 16));
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("origin")), try_encode_join_key(r, JoinKeyMode::origin()));
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("seq")), try_encode_join_key(r, JoinKeyMode::seq()));
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("origin,seq")), try_encode_join_key(r, JoinKeyMode::origin_seq()));
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("k")), "7");
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("s")), "\"7\"");
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("o")), R"({"a":[true],"b":1})");
  EXPECT_EQ(try_encode_join_key(r, JoinKeyMode::field("x")), std::nullopt);
  EXPECT_EQ(try_encode_join_key(row(1, 1, "junk"), JoinKeyMode::field("k")), std::nullopt);

  // A number 7 and a string "7" do not match.
  const std::vector<ResultRow> l = {row(1, 1, R"({"k":7})")};
  const std::vector<ResultRow> rr = {row(2, 11, R"({"k":"7"})"), row(2, 12, R"({"k":7})")};
  for (auto s : {JoinStrategy::SortMerge, JoinStrategy::HashBroadcast}) {
    EXPECT_EQ(labels(execute_join(l, rr, JoinKeyMode::field("k"), JoinKind::Inner, s)), Labels{"1|12"});
  }
}

TEST(Join, JoinedRowPayload) {
  const ResultRow l = row(5, 300, "ab");
  const ResultRow joined = encode_joined_row(&l, nullptr);
  EXPECT_EQ(hex(joined.payload), "0105ac02026162" "00");
  EXPECT_EQ(hex(encode_joined_row(nullptr, &l).payload), "00" "0105ac02026162");
  auto both = decode_joined_row(encode_joined_row(&l, &l).payload);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (JoinedRowPayload{l, l}));
  EXPECT_EQ(*decode_joined_row(unhex("0101020000")), (JoinedRowPayload{row(1, 2), std::nullopt}));
  EXPECT_TRUE(decode_joined_row(unhex("0000ff")));  // trailing bytes ignored
  for (const char* bad : {"", "7b", "02", "00", "0105ac02056162", "01"}) EXPECT_FALSE(decode_joined_row(unhex(bad))) << bad;
}

// The estimate is key + payload + 64 per keyed build row; exactly the
// limit passes, one byte more fails. The routines take a lower limit here
// so the test does not need 256 MiB of rows.
TEST(Join, BuildSideBudget) {
  constexpr uint64_t kLimit = 1000;
  auto fits = [&](std::vector<size_t> payloads) {
    std::vector<ResultRow> rows;
    for (size_t n : payloads) rows.push_back(ResultRow{1, SeqNum(1), std::vector<uint8_t>(n)});
    detail::BuildTable<std::string> table(rows, kLimit);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!table.add(std::string(8, 'k'), 8, i)) return false;
    }
    return true;
  };
  EXPECT_TRUE(fits({928}));
  EXPECT_TRUE(fits({400, 456}));
  EXPECT_FALSE(fits({929}));
  EXPECT_FALSE(fits({400, 457}));

  // The build side is the left input for Inner and LeftOuter and the right
  // one for RightOuter and FullOuter; keyless rows are not charged.
  const std::vector<ResultRow> big = {ResultRow{1, SeqNum(1), std::vector<uint8_t>(929)}};
  const std::vector<ResultRow> keyless_big = {ResultRow{1, SeqNum(1), std::vector<uint8_t>(2000, 'x')}};
  const auto O = JoinKeyMode::origin();
  auto over = hash_join_one_sided(big, {}, O, false, false, kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ZuraError(ZuraError::JoinMemoryExceeded{kLimit, "broadcast-hash"}));
  EXPECT_EQ(over.error().binding_kind(), "join_memory_exceeded");
  EXPECT_EQ(ZuraError(ZuraError::JoinMemoryExceeded{kJoinMemoryThreshold, std::string(kJoinMemoryContext)}).to_string(),
            "join memory exceeded threshold=268435456 bytes for broadcast-hash");
  EXPECT_TRUE(hash_join_one_sided({}, big, O, false, false, kLimit));
  EXPECT_FALSE(hash_join_full_outer({}, big, O, kLimit));
  EXPECT_TRUE(hash_join_full_outer(big, {}, O, kLimit));
  EXPECT_TRUE(hash_join_full_outer({}, keyless_big, JoinKeyMode::field("k"), kLimit));
}

}  // namespace
}  // namespace zav::ulbrin
