#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pelox/replication_metrics.h"

namespace zav::pelox {
namespace {

const char* const kLagHead =
    "# HELP brimholt_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
    "# TYPE brimholt_replication_lag_seconds gauge\n";

TEST(ReplicationMetrics, FormatSecondsTable) {
  struct Case {
    double x;
    const char* text;
  };
  for (const auto& c : {Case{1.5, "1.5"}, Case{2.0, "2"}, Case{0.0, "0"}, Case{0.000001, "0.000001"},
                        Case{12.25, "12.25"}, Case{0.0000004, "0"}}) {
    EXPECT_EQ(format_seconds(c.x), c.text) << c.x;
  }
}

TEST(ReplicationMetrics, LabelEscapesTheFourCharacters) {
  EXPECT_EQ(escape_label("a\"b\\c\nd\re\tf"), "a\\\"b\\\\c\\nd\\re\tf");
  EXPECT_EQ(escape_label("plain/channel"), "plain/channel");
}

TEST(ReplicationMetrics, EmptyRegistryHasOnlyHeaders) {
  ReplicationMetricsRegistry reg;
  const std::string text = reg.prometheus_text();
  EXPECT_TRUE(text.starts_with(kLagHead));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 * 7);
  EXPECT_EQ(text.find("{"), std::string::npos);
}

TEST(ReplicationMetrics, RowsSortByNameBytesUnderEveryMetric) {
  ReplicationMetricsRegistry reg;
  auto b = reg.register_channel("b");
  auto ax = reg.register_channel("a/x");
  auto a = reg.register_channel("a");
  EXPECT_EQ(reg.register_channel("a"), a);  // an existing name keeps its record
  ChannelCounters::store_lag(a->leader_lag_us, 1'500'000);
  ChannelCounters::store_lag(a->replica_lag_us, 1);
  ChannelCounters::store_lag(b->replica_lag_us, 2'000'000);
  a->add(ReplicationCounter::SyncBytes, 271);
  b->add(ReplicationCounter::LeaderChanges);
  ax->add(ReplicationCounter::AnnounceDivergence, ~uint64_t{0});
  ax->add(ReplicationCounter::AnnounceDivergence);  // saturates

  std::string want = kLagHead;
  want +=
      "brimholt_replication_lag_seconds{channel=\"a\",role=\"leader\"} 1.5\n"
      "brimholt_replication_lag_seconds{channel=\"a\",role=\"replica\"} 0.000001\n"
      "brimholt_replication_lag_seconds{channel=\"b\",role=\"replica\"} 2\n";
  const std::pair<const char*, const char*> families[] = {
      {"brimholt_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
      {"brimholt_leader_changes_total", "Number of leader elections completed."},
      {"brimholt_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
      {"brimholt_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
      {"brimholt_replication_election_thrash_total",
       "Elections triggered within 30 s of the previous one (saturation indicator)."},
      {"brimholt_replication_witness_withdrawals_total",
       "Times a peer replica issued a witness Zura::withdraw_chain for a deposed leader's tag."},
      {"brimholt_replication_announce_divergence_total",
       "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values "
       "mean the mesh may still advertise this node as a chain holder."},
  };
  const uint64_t values[7][3] = {{271, 0, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0},
                                 {0, 0, 0},   {0, 0, 0}, {0, ~uint64_t{0}, 0}};
  for (int i = 0; i < 7; ++i) {
    want += std::string("# HELP ") + families[i].first + " " + families[i].second + "\n";
    want += std::string("# TYPE ") + families[i].first + " counter\n";
    const char* names[] = {"a", "a/x", "b"};
    for (int j = 0; j < 3; ++j) {
      want += std::string(families[i].first) + "{channel=\"" + names[j] + "\"} " + std::to_string(values[i][j]) + "\n";
    }
  }
  EXPECT_EQ(reg.prometheus_text(), want);
}

// `text` on the standard input of `cmd`; its exit status and output.
std::pair<int, std::string> pipe_through(const std::string& cmd, const std::string& text) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "zav-repl-prom-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {-1, "mkdtemp failed"};
  fs::path out = fs::path(tmpl) / "out";
  FILE* pipe = ::popen((cmd + " >'" + out.string() + "' 2>&1").c_str(), "w");
  if (pipe == nullptr) return {-1, "popen failed"};
  const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
  const int status = ::pclose(pipe);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(tmpl);
  if (!written || !WIFEXITED(status)) return {-1, report};
  return {WEXITSTATUS(status), report};
}

std::string sample_text() {
  ReplicationMetricsRegistry reg;
  auto a = reg.register_channel("orders/eu");
  reg.register_channel("q\"b\\s\nn");
  ChannelCounters::store_lag(a->leader_lag_us, 250'000);
  a->add(ReplicationCounter::SkipAhead, 3);
  return reg.prometheus_text();
}

TEST(ReplicationMetrics, PromtoolAcceptsTheText) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  auto [status, report] = pipe_through("/usr/bin/promtool check metrics", sample_text());
  EXPECT_EQ(status, 0) << report;
}

// Another reader of the format: every sample parses back with its channel
// label unescaped and its value.
TEST(ReplicationMetrics, PythonClientParsesTheText) {
  const std::string probe = "/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3-prometheus-client not installed";
  const std::string script =
      "/usr/bin/python3 -c 'import sys, json\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "print(json.dumps(sorted([s.name, s.labels.get(\"channel\"), s.labels.get(\"role\"), s.value]"
      " for f in parse(sys.stdin.read()) for s in f.samples)))'";
  auto [status, out] = pipe_through(script, sample_text());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[\"brimholt_replication_lag_seconds\", \"orders/eu\", \"leader\", 0.25]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[\"brimholt_replication_skip_ahead_total\", \"orders/eu\", null, 3.0]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[\"brimholt_replication_skip_ahead_total\", \"q\\\"b\\\\s\\nn\", null, 0.0]"),
            std::string::npos)
      << out;
  // One lag sample and seven counters for each of the two channels.
  size_t samples = 0;
  for (size_t at = 0; (at = out.find("[\"brimholt_", at)) != std::string::npos; ++at) ++samples;
  EXPECT_EQ(samples, 1u + 7u * 2u) << out;
}

}  // namespace
}  // namespace zav::pelox
