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

TEST(ReplicationMetrics, PromtoolAcceptsTheText) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  ReplicationMetricsRegistry reg;
  auto a = reg.register_channel("orders/eu");
  reg.register_channel("q\"b\\s\nn");
  ChannelCounters::store_lag(a->leader_lag_us, 250'000);
  a->add(ReplicationCounter::SkipAhead, 3);
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "zav-repl-prom-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path out = fs::path(tmpl) / "out";
  std::string cmd = "/usr/bin/promtool check metrics >'" + out.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  const std::string text = reg.prometheus_text();
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), pipe), text.size());
  const int status = ::pclose(pipe);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
}  // namespace zav::pelox
