// Log replication between real nodes on 127.0.0.x, each beside its floor
// in the same run:
// - catch-up: a fresh replica fetches 100 MiB of 100-byte records (112
//   bytes each as the wire counts them) from its leader, budget fraction
//   1.0, timed from its open (so its first wait for a leader heartbeat
//   counts) until it holds the last record; the floor is the same bytes, as
//   the same 100-byte events, sent on a plain reliable stream between the
//   same two nodes, timed until the receiver has queued every event. MiB:8
//   shows the start-up's share;
// - leader appends: 100-byte appends on the leader of a log pinned to it
//   and two replicas that keep fetching, against the same appends on the
//   same kind of file without replication.
// Each prints ours, the floor and ours / floor, on the wall clock: the
// nodes work on the runtime's threads, not the timing one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh_nodes.h"
#include "pelox/manager.h"
#include "versus.h"
#include "zura/node/channels.h"
#include "zura/node/send.h"
#include "zura/node/stream_api.h"
#include "zura/transport/zav_header.h"

namespace zav::pelox {
namespace {

using bench::Mesh;
using bench::NodePtr;
using bench::run_bounded;

// Polls `pred` every millisecond for at most `limit`, leaving the cores to
// the nodes meanwhile.
bool wait_until(const auto& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

constexpr size_t kPayload = 100;
constexpr uint64_t kStreamId = 0x0E01;

zura::ChannelName log_name(const std::string& n) { return *zura::ChannelName::create("bench/repl/" + n); }

std::vector<uint8_t> record(uint64_t seq) {
  std::vector<uint8_t> out(kPayload);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seq + i);
  return out;
}

PeloxFileConfig replicated(const std::vector<uint64_t>& pinned, float fraction = 0.5f) {
  PeloxFileConfig c;
  ReplicationConfig r;
  r.heartbeat_ms = 100;
  r.placement = PlacementStrategy::pinned_to(pinned);
  r.replication_budget_fraction = fraction;
  c.replication = r;
  return c;
}

std::optional<PeloxFile> open(Mesh& mesh, const std::shared_ptr<Pelox>& pelox, const zura::ChannelName& name,
                              PeloxFileConfig config) {
  auto r = run_bounded(mesh.runtime(), pelox->open_file(name, std::move(config)));
  if (!r || !*r) return std::nullopt;
  return **r;
}

std::shared_ptr<Pelox> wired(const NodePtr& node) {
  auto p = Pelox::create();
  p->enable_replication(node);
  return p;
}

bool leads(const std::shared_ptr<Pelox>& p, const zura::ChannelName& name) {
  return wait_until([&] { return p->replication_role(name) == uint8_t{0}; }, std::chrono::seconds(20));
}

// The records packed into packets as a stream send packs them.
std::vector<std::vector<base::Bytes>> stream_packets(uint64_t records) {
  std::vector<std::vector<base::Bytes>> out;
  size_t bytes = 0;
  for (uint64_t s = 0; s < records; ++s) {
    const size_t cost = zura::kFrameLenSize + kPayload;
    if (out.empty() || bytes + cost > zura::kPacketPayloadLimit) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().emplace_back(record(s));
    bytes += cost;
  }
  return out;
}

// One packet per call, again after each Backpressure once the receiver's
// grants come back.
rt::Task<bool> paced_send(NodePtr n, zura::StreamHandle h, std::vector<std::vector<base::Bytes>> packets) {
  for (auto& p : packets) {
    for (int tries = 0;; ++tries) {
      auto r = co_await n->send_on_stream(h, p);
      if (r) break;
      if (r.error().kind != zura::StreamError::Kind::Backpressure || tries > 5'000'000) co_return false;
      co_await rt::sleep(base::Duration::from_micros(20));
    }
  }
  co_return true;
}

void BM_ReplicationCatchupVsStream(benchmark::State& st) {
  const uint64_t kCatchupRecords = (static_cast<uint64_t>(st.range(0)) << 20) / (kPayload + 12);
  std::string error;
  Mesh mesh(1, error);
  if (!mesh.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  const NodePtr& lnode = mesh.hub();
  const NodePtr& rnode = mesh.far()[0];
  const std::vector<uint64_t> pinned{lnode->node_id, rnode->node_id};
  auto leader = wired(lnode);
  const auto name = log_name("catchup");
  auto lfile = open(mesh, leader, name, replicated(pinned, 1.0f));
  if (!lfile || !leads(leader, name)) {
    st.SkipWithError("the leader did not come up");
    return;
  }
  for (uint64_t s = 0; s < kCatchupRecords; ++s) (void)lfile->append(record(s));

  auto handle = lnode->open_stream(rnode->node_id, kStreamId,
                                   zura::StreamConfig{.window_bytes = zura::DEFAULT_STREAM_WINDOW_BYTES,
                                                      .fairness_weight = 1,
                                                      .reliability = zura::Reliability::Reliable,
                                                      .fair_scheduled = false});
  if (!handle) {
    st.SkipWithError("open_stream failed");
    return;
  }
  const auto packets = stream_packets(kCatchupRecords);
  std::vector<std::shared_ptr<zura::ShardQueue>> queues;
  for (uint16_t s = 0; s < rnode->config.num_shards; ++s) queues.push_back(rnode->channels->queue_for(s));

  uint64_t incomplete = 0, stream_lost = 0;
  bench::Versus v(st, "floor", 1, bench::Clock::Wall);
  for (auto _ : st) {
    v.ours([&] {
      // A fresh manager and file each time: the replica starts empty.
      auto replica = wired(rnode);
      auto rfile = open(mesh, replica, log_name("catchup"), replicated(pinned, 1.0f));
      if (!rfile) {
        ++incomplete;
        return;
      }
      if (!wait_until([&] { return rfile->next_seq() == kCatchupRecords; }, std::chrono::seconds(600))) ++incomplete;
    });
    v.other([&] {
      // Drained while it is sent: a shard queue holds fewer events than
      // the whole run.
      auto sending = rt::spawn(mesh.runtime(), paced_send(lnode, *handle, packets));
      uint64_t got = 0;
      if (!wait_until(
              [&] {
                for (auto& q : queues) {
                  bool more = false;
                  got += q->take(65536, more).size();
                }
                return got >= kCatchupRecords;
              },
              std::chrono::seconds(600))) {
        ++stream_lost;
      }
      auto sent = sending.wait();
      if (!sent || !*sent) ++stream_lost;
    });
  }
  v.report(static_cast<double>(kCatchupRecords * (kPayload + 12)), true);
  st.counters["incomplete"] = static_cast<double>(incomplete);
  st.counters["stream_failed"] = static_cast<double>(stream_lost);
  st.counters["records"] = static_cast<double>(kCatchupRecords);
}
BENCHMARK(BM_ReplicationCatchupVsStream)->Arg(8)->Arg(100)->ArgName("MiB")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kAppendBlock = 256;

void BM_ReplicatedLeaderAppendsVsUnreplicated(benchmark::State& st) {
  std::string error;
  Mesh mesh(2, error);
  if (!mesh.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  const std::vector<uint64_t> pinned{mesh.hub()->node_id, mesh.far()[0]->node_id, mesh.far()[1]->node_id};
  const auto name = log_name("appends");
  auto leader = wired(mesh.hub());
  auto lfile = open(mesh, leader, name, replicated(pinned));
  if (!lfile || !leads(leader, name)) {
    st.SkipWithError("the leader did not come up");
    return;
  }
  std::vector<std::shared_ptr<Pelox>> replicas;
  std::vector<PeloxFile> rfiles;
  for (const auto& n : mesh.far()) {
    replicas.push_back(wired(n));
    auto f = open(mesh, replicas.back(), name, replicated(pinned));
    if (!f) {
      st.SkipWithError("a replica did not open");
      return;
    }
    rfiles.push_back(*f);
  }
  auto plain_mgr = Pelox::create();
  auto plain = open(mesh, plain_mgr, log_name("plain"), PeloxFileConfig{});
  if (!plain) {
    st.SkipWithError("the plain file did not open");
    return;
  }
  const auto payload = record(7);
  uint64_t failed = 0;
  bench::Versus v(st, "floor", 1, bench::Clock::Wall);
  for (auto _ : st) {
    v.ours([&] {
      for (int i = 0; i < kAppendBlock; ++i) failed += lfile->append(payload) ? 0 : 1;
    });
    v.other([&] {
      for (int i = 0; i < kAppendBlock; ++i) failed += plain->append(payload) ? 0 : 1;
    });
  }
  v.report(kAppendBlock);
  // The replicas were fetching all along; how far they got says the
  // appends were really served while they ran.
  const uint64_t tip = lfile->next_seq();
  wait_until([&] { return rfiles[0].next_seq() == tip && rfiles[1].next_seq() == tip; }, std::chrono::seconds(120));
  st.counters["replicas_behind"] =
      static_cast<double>((tip - rfiles[0].next_seq()) + (tip - rfiles[1].next_seq()));
  st.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ReplicatedLeaderAppendsVsUnreplicated)->Iterations(2000)->UseManualTime();

}  // namespace
}  // namespace zav::pelox
