#include "pelox/replication_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/saturating.h"

namespace zav::pelox {

namespace {

struct CounterDescriptor {
  std::string_view name;
  std::string_view help;
};

constexpr std::array<CounterDescriptor, kReplicationCounterCount> kCounterDescriptors = {{
    {"brimholt_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
    {"brimholt_leader_changes_total", "Number of leader elections completed."},
    {"brimholt_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
    {"brimholt_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
    {"brimholt_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator)."},
    {"brimholt_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Zura::withdraw_chain for a deposed leader's tag."},
    {"brimholt_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values mean "
     "the mesh may still advertise this node as a chain holder."},
}};

std::optional<double> lag_seconds(const std::atomic<uint64_t>& gauge) {
  const uint64_t v = gauge.load(std::memory_order_relaxed);
  if (v == kLagAbsent) return std::nullopt;
  return static_cast<double>(v) / 1'000'000.0;
}

void lag_sample(std::string& out, const std::string& channel, std::string_view role, double seconds) {
  out += "brimholt_replication_lag_seconds{channel=\"";
  out += escape_label(channel);
  out += "\",role=\"";
  out += role;
  out += "\"} ";
  out += format_seconds(seconds);
  out += '\n';
}

}  // namespace

void ChannelCounters::add(ReplicationCounter c, uint64_t n) noexcept {
  base::saturating_add(counters[static_cast<size_t>(c)], n);
}

uint64_t ChannelCounters::get(ReplicationCounter c) const noexcept {
  return counters[static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

void ChannelCounters::store_lag(std::atomic<uint64_t>& gauge, uint64_t micros) noexcept {
  gauge.store(std::min(micros, kLagMax), std::memory_order_relaxed);
}

std::shared_ptr<ChannelCounters> ReplicationMetricsRegistry::register_channel(std::string_view name) {
  return channels_.get_or_insert_with(std::string(name), [] { return std::make_shared<ChannelCounters>(); });
}

std::vector<ChannelMetrics> ReplicationMetricsRegistry::snapshot() const {
  std::vector<ChannelMetrics> rows;
  rows.reserve(channels_.size());
  channels_.for_each([&](const std::string& name, const std::shared_ptr<ChannelCounters>& c) {
    ChannelMetrics row;
    row.channel = name;
    row.leader_lag_seconds = lag_seconds(c->leader_lag_us);
    row.replica_lag_seconds = lag_seconds(c->replica_lag_us);
    for (size_t i = 0; i < kReplicationCounterCount; ++i) row.counters[i] = c->counters[i].load(std::memory_order_relaxed);
    rows.push_back(std::move(row));
  });
  // std::string compares as unsigned bytes through char_traits<char>::lt.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ChannelMetrics& a, const ChannelMetrics& b) { return a.channel < b.channel; });
  return rows;
}

std::string ReplicationMetricsRegistry::prometheus_text() const { return render_replication_metrics(snapshot()); }

std::string escape_label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string format_seconds(double x) {
  std::string s = fmt::format("{:.6f}", x);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string render_replication_metrics(const std::vector<ChannelMetrics>& rows) {
  std::string out;
  out.reserve(2048);
  out += "# HELP brimholt_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n";
  out += "# TYPE brimholt_replication_lag_seconds gauge\n";
  for (const auto& r : rows) {
    if (r.leader_lag_seconds) lag_sample(out, r.channel, "leader", *r.leader_lag_seconds);
    if (r.replica_lag_seconds) lag_sample(out, r.channel, "replica", *r.replica_lag_seconds);
  }
  for (size_t i = 0; i < kReplicationCounterCount; ++i) {
    const auto& d = kCounterDescriptors[i];
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n", d.name, d.help, d.name);
    for (const auto& r : rows) {
      fmt::format_to(std::back_inserter(out), "{}{{channel=\"{}\"}} {}\n", d.name, escape_label(r.channel),
                     r.counters[i]);
    }
  }
  return out;
}

}  // namespace zav::pelox
