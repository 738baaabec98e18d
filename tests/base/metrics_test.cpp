#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "base/prometheus.h"

namespace zav::base {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

TEST(Counter, SaturatesAndCountsConcurrently) {
  Counter c(kU64Max - 2);
  c.add(1);
  EXPECT_EQ(c.get(), kU64Max - 1);
  c.add(5);
  EXPECT_EQ(c.get(), kU64Max);
  c.inc();
  EXPECT_EQ(c.get(), kU64Max) << "sticks at the top";

  Counter n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) n.add(3);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.get(), 4u * 10'000 * 3);
}

TEST(Gauge, SaturatesAtBothEnds) {
  struct Case {
    int64_t start;
    bool sub;
    int64_t n;
    int64_t want;
  };
  const Case cases[] = {
      {5, false, 3, 8},
      {5, true, 8, -3},
      {kI64Max - 1, false, 5, kI64Max},
      {kI64Min + 1, true, 5, kI64Min},
      {-1, true, kI64Min, kI64Max},  // -1 - min = max exactly
      {-2, true, kI64Min, kI64Max - 1},
      {0, true, kI64Min, kI64Max},
      {kI64Min, false, -1, kI64Min},
      {kI64Max, true, -1, kI64Max},
  };
  for (const Case& c : cases) {
    Gauge g(c.start);
    if (c.sub) g.sub(c.n);
    else g.add(c.n);
    EXPECT_EQ(g.get(), c.want) << c.start << (c.sub ? " - " : " + ") << c.n;
  }
  Gauge g;
  g.inc();
  g.inc();
  g.dec();
  EXPECT_EQ(g.get(), 1);
  g.set(-40);
  EXPECT_EQ(g.get(), -40);
}

TEST(Prometheus, LabelEscaping) {
  struct Case {
    std::string in;
    std::string standard, with_cr;
  };
  const Case cases[] = {
      {"plain/x", "plain/x", "plain/x"},
      {"a\"b\\c\nd\re", "a\\\"b\\\\c\\nd\re", "a\\\"b\\\\c\\nd\\re"},
      {std::string("tab\tnul\0!", 9), std::string("tab\tnul\0!", 9), std::string("tab\tnul\0!", 9)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_label_value(c.in), c.standard);
    EXPECT_EQ(escape_label_value(c.in, LabelEscape::with_carriage_return), c.with_cr);
  }
}

TEST(Prometheus, Floats) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},       {1.0, "1"},          {2.5, "2.5"},
      {0.005, "0.005"}, {-3.25, "-3.25"},    {1e-06, "1e-06"},
      {1e21, "1e+21"},  {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_prometheus_float(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// A text with every kind of line; also the input of the promtool check.
// (Standard escaping: the format knows no `\r`, and promtool refuses it.)
std::string sample_text() {
  PrometheusWriter w(64);
  w.family("zav_sync_bytes_total", "Cumulative bytes shipped.", MetricType::counter);
  w.sample("zav_sync_bytes_total", {{"channel", "a"}}, uint64_t{12});
  w.sample("zav_sync_bytes_total", {{"channel", "q\"b\\s\nn\rr"}}, kU64Max);
  w.family("zav_lag_seconds", "Lag behind the leader, per role.", MetricType::gauge);
  w.sample("zav_lag_seconds", {{"channel", "a"}, {"role", "leader"}}, 1.5);
  w.sample_text("zav_lag_seconds", {{"channel", "a"}, {"role", "replica"}}, "0.000001");
  w.family("zav_in_flight", "Calls now running.", MetricType::gauge);
  w.sample("zav_in_flight", {}, int64_t{-2});
  w.sample("zav_in_flight", {{"side", "handler"}}, true);
  const std::array<double, 3> bounds{0.005, 0.5, 10};
  const std::array<uint64_t, 4> counts{1, 0, 2, 4};
  w.family("zav_latency_seconds", "Call latency.\nSecond \\ line.", MetricType::histogram);
  w.histogram("zav_latency_seconds", {{"service", "echo"}}, bounds, counts, 41.25);
  return std::move(w).take();
}

TEST(Prometheus, WriterText) {
  EXPECT_EQ(sample_text(),
            "# HELP zav_sync_bytes_total Cumulative bytes shipped.\n"
            "# TYPE zav_sync_bytes_total counter\n"
            "zav_sync_bytes_total{channel=\"a\"} 12\n"
            "zav_sync_bytes_total{channel=\"q\\\"b\\\\s\\nn\rr\"} 18446744073709551615\n"
            "# HELP zav_lag_seconds Lag behind the leader, per role.\n"
            "# TYPE zav_lag_seconds gauge\n"
            "zav_lag_seconds{channel=\"a\",role=\"leader\"} 1.5\n"
            "zav_lag_seconds{channel=\"a\",role=\"replica\"} 0.000001\n"
            "# HELP zav_in_flight Calls now running.\n"
            "# TYPE zav_in_flight gauge\n"
            "zav_in_flight -2\n"
            "zav_in_flight{side=\"handler\"} 1\n"
            "# HELP zav_latency_seconds Call latency.\\nSecond \\\\ line.\n"
            "# TYPE zav_latency_seconds histogram\n"
            "zav_latency_seconds_bucket{service=\"echo\",le=\"0.005\"} 1\n"
            "zav_latency_seconds_bucket{service=\"echo\",le=\"0.5\"} 1\n"
            "zav_latency_seconds_bucket{service=\"echo\",le=\"10\"} 3\n"
            "zav_latency_seconds_bucket{service=\"echo\",le=\"+Inf\"} 7\n"
            "zav_latency_seconds_sum{service=\"echo\"} 41.25\n"
            "zav_latency_seconds_count{service=\"echo\"} 7\n");
}

TEST(Prometheus, WriterUsesItsEscapeMode) {
  PrometheusWriter w(0, LabelEscape::with_carriage_return);
  w.sample("m", {{"id", "a\rb"}}, uint64_t{0});
  EXPECT_EQ(w.text(), "m{id=\"a\\rb\"} 0\n");
}

TEST(Prometheus, HistogramTotalsSaturate) {
  PrometheusWriter w;
  const std::array<double, 1> bounds{1};
  const std::array<uint64_t, 2> counts{kU64Max - 1, 5};
  w.histogram("h", {}, bounds, counts, 0);
  EXPECT_EQ(w.text(),
            "h_bucket{le=\"1\"} 18446744073709551614\n"
            "h_bucket{le=\"+Inf\"} 18446744073709551615\n"
            "h_sum 0\n"
            "h_count 18446744073709551615\n");
}

std::string find_promtool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / "promtool";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return {};
}

TEST(Prometheus, PromtoolAcceptsTheText) {
  std::string promtool = find_promtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";

  std::string tmpl = (fs::temp_directory_path() / "zav-prom-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path out = fs::path(tmpl) / "out";
  std::string cmd = "'" + promtool + "' check metrics >'" + out.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::string text = sample_text();
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), pipe), text.size());
  int status = ::pclose(pipe);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace zav::base
