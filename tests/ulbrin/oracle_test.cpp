// A differential test: random rows through the operators here and through
// the plain Python reference in query_oracle.py, which must agree byte for
// byte (hash joins as multisets, their unmatched order being undefined).
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "random_rows.h"
#include "support/temp_dir.h"
#include "test_util.h"
#include "ulbrin/aggregate.h"
#include "ulbrin/join.h"
#include "ulbrin/row_view.h"
#include "ulbrin/window.h"

namespace zav::ulbrin {
namespace {

using namespace test;
namespace json = base::json;

using Rows = std::vector<std::array<std::string, 3>>;  // origin, seq, payload hex

Rows as_rows(const std::vector<ResultRow>& rows) {
  Rows out;
  for (const ResultRow& r : rows) out.push_back({std::to_string(r.origin), std::to_string(r.seq.value), hex(r.payload)});
  return out;
}

void write_rows(json::Writer& w, std::string_view name, const std::vector<ResultRow>& rows) {
  w.key(name);
  w.begin_array();
  for (const ResultRow& r : rows) {
    w.begin_array();
    w.u64(r.origin);
    w.u64(r.seq.value);
    w.string(hex(r.payload));
    w.end_array();
  }
  w.end_array();
}

struct Case {
  std::string input;  // the case as the oracle reads it
  base::Result<std::vector<ResultRow>, ZuraError> ours;
  bool any_order = false;
  std::string what;
};

const char* const kGroups[] = {nullptr, "origin", "seq", "origin_seq"};
std::optional<JoinKeyMode> group_mode(const char* g) {
  if (!g) return std::nullopt;
  std::string_view s(g);
  return s == "origin" ? JoinKeyMode::origin() : s == "seq" ? JoinKeyMode::seq() : JoinKeyMode::origin_seq();
}

Case random_case(RandomRows& gen) {
  auto& rng = gen.rng();
  std::string text;
  json::Writer w(text);
  w.begin_object();
  Case c{{}, std::vector<ResultRow>{}, false, {}};
  auto op = [&](std::string_view name) {
    w.key("op");
    w.string(name);
    c.what = std::string(name);
  };
  const std::vector<ResultRow> rows = gen.rows(14);
  switch (rng() % 6) {
    case 5: {
      op("view");
      write_rows(w, "rows", rows);
      std::vector<ResultRow> out;
      for (size_t i = 0; i < rows.size(); ++i) {
        const RowView v = synthetic_row_view(rows[i]);
        for (size_t k = 0; k < v.tags.size(); ++k) {
          out.push_back(row(i, k, v.tags[k].key() + "=" + v.tags[k].value()));
        }
      }
      c.ours = out;
      break;
    }
    case 0: {
      op("filter");
      const Predicate p = gen.predicate(3);
      write_rows(w, "rows", rows);
      w.key("predicate");
      w.raw(*p.to_wire().to_json());
      c.ours = execute_filter(rows, p.to_wire());
      c.what += " " + p.debug_string();
      break;
    }
    case 1: {
      op("project");
      const std::string path = gen.path();
      write_rows(w, "rows", rows);
      w.key("path");
      w.string(path);
      std::vector<ResultRow> out;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (auto p = extract_string_projection(rows[i], path)) out.push_back(row(i, 0, *p));
      }
      c.ours = out;
      c.what += " " + path;
      break;
    }
    case 2: {
      op("window");
      const uint64_t size = 1 + rng() % 12;
      write_rows(w, "rows", rows);
      w.key("size");
      w.u64(size);
      c.ours = execute_window(rows, WindowSpec{size});
      break;
    }
    case 3: {
      static const char* const kinds[] = {"inner", "left", "right", "full"};
      static const char* const keys[] = {"origin", "seq", "origin_seq", "field:a", "field:b.c", "field:seq"};
      const size_t kind = rng() % 4, key = rng() % 6;
      const bool sort_merge = rng() % 2;
      op("join");
      write_rows(w, "left", rows);
      const std::vector<ResultRow> right = gen.rows(10);
      write_rows(w, "right", right);
      w.key("kind");
      w.string(kinds[kind]);
      w.key("key");
      w.string(keys[key]);
      w.key("strategy");
      w.string(sort_merge ? "sort_merge" : "hash");
      const std::string_view k(keys[key]);
      const JoinKeyMode mode = k == "origin"       ? JoinKeyMode::origin()
                               : k == "seq"        ? JoinKeyMode::seq()
                               : k == "origin_seq" ? JoinKeyMode::origin_seq()
                                                   : JoinKeyMode::field(std::string(k.substr(6)));
      c.ours = execute_join(rows, right, mode, static_cast<JoinKind>(kind),
                            sort_merge ? JoinStrategy::SortMerge : JoinStrategy::HashBroadcast);
      c.any_order = !sort_merge;
      c.what += std::string(" ") + kinds[kind] + " " + keys[key] + (sort_merge ? " sort-merge" : " hash");
      break;
    }
    default: {
      static const char* const ops[] = {"count", "sum", "avg", "min", "max", "percentile", "distinct"};
      const size_t which = rng() % 7;
      const char* group = kGroups[rng() % 4];
      const std::string path = gen.path();
      const double p = static_cast<double>(rng() % 11) / 10 - 0.05 * static_cast<double>(rng() % 3);
      op(ops[which]);
      write_rows(w, "rows", rows);
      w.key("group");
      group ? w.string(group) : w.null();
      w.key("path");
      w.string(path);
      w.key("p");
      w.f64(p);
      const auto g = group_mode(group);
      switch (which) {
        case 0: c.ours = execute_aggregate_count(rows, g); break;
        case 1: c.ours = execute_aggregate_numeric(rows, g, path, NumericAggregateKind::Sum); break;
        case 2: c.ours = execute_aggregate_numeric(rows, g, path, NumericAggregateKind::Avg); break;
        case 3: c.ours = execute_aggregate_reduction(rows, g, path, NumericReductionKind::min()); break;
        case 4: c.ours = execute_aggregate_reduction(rows, g, path, NumericReductionKind::max()); break;
        case 5: c.ours = execute_aggregate_reduction(rows, g, path, NumericReductionKind::percentile(p)); break;
        default: c.ours = execute_aggregate_distinct(rows, g, path); break;
      }
      c.what += std::string(" by ") + (group ? group : "none") + " of " + path;
      break;
    }
  }
  w.end_object();
  c.input = std::move(text);
  return c;
}

TEST(Oracle, OperatorsAgreeWithThePythonReference) {
  RandomRows gen(test_seed());
  std::vector<Case> cases;
  for (int i = 0; i < 600; ++i) cases.push_back(random_case(gen));

  testing::TempDir dir;
  const auto input = dir / "cases.json";
  {
    std::ofstream f(input);
    f << "{\"cases\":[";
    for (size_t i = 0; i < cases.size(); ++i) f << (i ? "," : "") << cases[i].input;
    f << "]}";
  }
  const std::string command = "/usr/bin/python3 " + std::string(ZAV_SOURCE_DIR) +
                              "/tests/ulbrin/query_oracle.py < " + input.string();
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto doc = json::parse(out);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const json::Array& results = *doc->find("results")->as_array();
  ASSERT_EQ(results.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(c.ours) << c.what << ": " << c.ours.error().to_string();
    Rows theirs;
    for (const json::Value& r : *results[i].find("rows")->as_array()) {
      const json::Array& a = *r.as_array();
      theirs.push_back({std::to_string(*a[0].as_u64()), std::to_string(*a[1].as_u64()), *a[2].as_string()});
    }
    Rows ours = as_rows(*c.ours);
    if (c.any_order) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(ours, theirs) << "case " << i << ": " << c.what << "\n" << c.input;
  }
}

}  // namespace
}  // namespace zav::ulbrin
