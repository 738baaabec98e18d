// Query engine throughput over a million in-memory rows, each beside a
// hand-written loop that does the same work in the same run (read the
// range from the store, parse the payloads with the same JSON reader,
// produce the same rows). Each benchmark reports rows per second for ours
// and for the floor, and ratio = our time / floor time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/compact_writer.h"
#include "base/json_reader.h"
#include "ulbrin/executor.h"
#include "ulbrin/in_memory_store.h"

namespace zav::ulbrin {
namespace {

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kScanOrigin = 1, kLeftOrigin = 2, kRightOrigin = 3;

// One chain of kRows rows to scan, and two of kRows / 2 to join on seq.
std::shared_ptr<InMemoryStore> store() {
  static const std::shared_ptr<InMemoryStore> s = [] {
    auto st = std::make_shared<InMemoryStore>();
    static const char* kinds[] = {"alpha", "beta", "gamma", "delta"};
    for (uint64_t i = 0; i < kRows; ++i) {
      std::string p = "{\"id\":" + std::to_string(i) + ",\"kind\":\"" + kinds[i % 4] + "\",\"v\":" +
                      std::to_string(i % 1000) + ".5,\"meta\":{\"zone\":\"eu\"}}";
      st->append(kScanOrigin, SeqNum(i), p);
      if (i < kRows / 2) {
        st->append(kLeftOrigin, SeqNum(i), p);
        st->append(kRightOrigin, SeqNum(kRows / 2 - 1 - i), p);
      }
    }
    return st;
  }();
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs both sides once per iteration, after one untimed run of each so that
// neither pays for the first touch of fresh memory, and in alternating
// order so that neither always inherits the other's freed memory.
template <class Ours, class Floor>
void compare(benchmark::State& state, uint64_t rows, Ours&& ours, Floor&& floor) {
  if (ours() != floor()) state.SkipWithError("ours and the floor disagree");
  double t_ours = 0, t_floor = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool run_ours = (side == 0) == ours_first;
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(run_ours ? ours() : floor());
      (run_ours ? t_ours : t_floor) += seconds_since(start);
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(rows) * static_cast<double>(state.iterations());
  state.counters["ours_rows_per_s"] = n / t_ours;
  state.counters["floor_rows_per_s"] = n / t_floor;
  state.counters["ratio"] = t_ours / t_floor;
}

size_t run(const LocalZuraQueryExecutor& ex, OperatorNode root) {
  auto h = ex.execute_with(ExecutionPlan{std::move(root), {}});
  if (!h) return 0;
  return h->rows().size_hint().first;
}

void BM_Filter(benchmark::State& state) {
  auto s = store();
  LocalZuraQueryExecutor ex(s);
  const zura::Predicate p = zura::Predicate::Equals{{zura::TaxonomyAxis::Brimholt, "kind"}, "beta"};
  compare(
      state, kRows, [&] { return run(ex, Filter{OperatorNode(BetweenRead{kScanOrigin, SeqNum(0), SeqNum(kRows)}), p.to_wire()}); },
      [&] {
        std::vector<ResultRow> in = s->read_range(kScanOrigin, SeqNum(0), SeqNum(kRows));
        std::vector<ResultRow> out;
        for (ResultRow& e : in) {
          auto v = base::json::parse(e.payload_text());
          if (!v) continue;
          const auto* kind = v->find("kind");
          if (kind && kind->as_string() && *kind->as_string() == "beta")
            out.push_back(std::move(e));
        }
        return out.size();
      });
}

void BM_AggregateAvg(benchmark::State& state) {
  auto s = store();
  LocalZuraQueryExecutor ex(s);
  compare(
      state, kRows,
      [&] {
        return run(ex, AggregateNumeric{OperatorNode(BetweenRead{kScanOrigin, SeqNum(0), SeqNum(kRows)}), std::nullopt, "v",
                                        NumericAggregateKind::Avg});
      },
      [&] {
        std::vector<ResultRow> in = s->read_range(kScanOrigin, SeqNum(0), SeqNum(kRows));
        double sum = 0;
        uint64_t n = 0;
        for (const ResultRow& e : in) {
          auto v = base::json::parse(e.payload_text());
          if (!v) continue;
          const auto* x = v->find("v");
          if (x && x->as_f64()) {
            sum += *x->as_f64();
            ++n;
          }
        }
        benchmark::DoNotOptimize(sum / static_cast<double>(n));
        return size_t{1};
      });
}

void BM_HashJoin(benchmark::State& state) {
  auto s = store();
  LocalZuraQueryExecutor ex(s);
  compare(
      state, kRows,
      [&] {
        return run(ex, HashJoin{OperatorNode(BetweenRead{kLeftOrigin, SeqNum(0), SeqNum(kRows)}),
                                OperatorNode(BetweenRead{kRightOrigin, SeqNum(0), SeqNum(kRows)}), JoinKeyMode::seq(),
                                JoinKind::Inner, JoinStrategy::HashBroadcast, {}});
      },
      [&] {
        std::vector<ResultRow> left = s->read_range(kLeftOrigin, SeqNum(0), SeqNum(kRows));
        std::vector<ResultRow> right = s->read_range(kRightOrigin, SeqNum(0), SeqNum(kRows));
        absl::flat_hash_map<uint64_t, size_t> table;
        table.reserve(left.size());
        for (size_t i = 0; i < left.size(); ++i) table.emplace(left[i].seq.value, i);
        std::vector<ResultRow> out;
        auto put = [](base::compact::Writer& w, uint64_t origin, const ResultRow& e) {
          w.u8(1);
          w.u64(origin);
          w.u64(e.seq.value);
          w.bytes(e.payload);
        };
        for (const ResultRow& r : right) {
          auto it = table.find(r.seq.value);
          if (it == table.end()) continue;
          ResultRow row;
          base::compact::Writer w(row.payload);
          put(w, kLeftOrigin, left[it->second]);
          put(w, kRightOrigin, r);
          out.push_back(std::move(row));
        }
        return out.size();
      });
}

BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_AggregateAvg)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_HashJoin)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace zav::ulbrin
