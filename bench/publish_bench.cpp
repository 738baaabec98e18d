// Publishing to 1, 8 and 64 subscribers on loopback against nats-server
// carrying the same payloads to as many subscribers, in the same run:
// - throughput: rounds of as many messages as one subscriber stream's
//   window holds, each round ending when every subscriber has them all;
// - latency: one message at a time, from the publish call to each
//   subscriber finding it in its queue.
// The mesh side is real nodes on 127.0.0.1 (publisher) and 127.0.0.2..65;
// the benchmark thread drains both sides' subscribers the same way.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mesh_nodes.h"
#include "peers/nats_peer.h"
#include "samples.h"
#include "versus.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/node/publish.h"
#include "zura/node/subnets.h"

namespace {

using namespace zav;
using namespace zav::bench;
using zura::ChannelId;
using zura::PublishConfig;

constexpr const char* kChannel = "bench.fanout";
constexpr uint32_t kStreamWindow = 65536;

void shapes(benchmark::internal::Benchmark* b) {
  for (int subs : {1, 8, 64}) {
    for (int size : {64, 1024}) b->Args({subs, size});
  }
  b->ArgNames({"subs", "bytes"});
}

// Messages per round: what one subscriber stream's credit covers, with a
// quarter to spare for grants still on their way back.
int round_messages(size_t size) {
  const base::Bytes payload{std::vector<uint8_t>(size)};
  const uint32_t one = zura::publish_credit(std::span<const base::Bytes>(&payload, 1));
  return static_cast<int>(kStreamWindow * 3 / 4 / one);
}

base::Bytes payload_with(size_t size, uint64_t seq) {
  std::vector<uint8_t> b(size, 0xAB);
  std::memcpy(b.data(), &seq, sizeof seq);
  return base::Bytes(std::move(b));
}

uint64_t seq_of(const uint8_t* data, size_t len) {
  uint64_t s = 0;
  if (len >= sizeof s) std::memcpy(&s, data, sizeof s);
  return s;
}

struct Delivered {
  uint64_t delivered = 0;
  uint64_t refused = 0;
};

rt::Task<Delivered> burst_task(NodePtr n, PublishConfig cfg, base::Bytes payload, int count) {
  Delivered d;
  for (int i = 0; i < count; ++i) {
    auto r = co_await n->publish(cfg, payload);
    if (!r) {
      ++d.refused;
      continue;
    }
    d.delivered += r->delivered;
    d.refused += r->errors.size();
  }
  co_return d;
}

rt::Task<bool> publish_one_task(NodePtr n, PublishConfig cfg, base::Bytes payload) {
  auto r = co_await n->publish(cfg, std::move(payload));
  co_return r && r->errors.empty();
}

// The mesh side: a publisher, `subs` subscribed far nodes and where their
// deliveries land.
class MeshFanout {
 public:
  MeshFanout(size_t subs, std::string& error) : mesh_(static_cast<int>(subs), error) {
    if (!mesh_.ok()) return;
    auto name = zura::ChannelName::create(kChannel);
    if (!name || !mesh_.subscribe(*name, subs)) {
      error = "subscriptions were refused";
      return;
    }
    channel_.emplace(*name);
    stream_ = zura::publication_stream_id(channel_->hash());
    for (auto& n : mesh_.far()) {
      queues_.push_back(n->channels->queue_for(static_cast<uint16_t>(stream_ % n->config.num_shards)));
    }
    ok_ = true;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t subscribers() const { return queues_.size(); }
  const Mesh& mesh() const { return mesh_; }
  PublishConfig config() const {
    return PublishConfig{*channel_, zura::Reliability::FireAndForget, zura::OnFailure::BestEffort, 64};
  }
  // Whether every subscriber stream has its whole window back.
  bool credit_back() const {
    for (auto& n : mesh_.far()) {
      auto s = mesh_.hub()->stream_stats(n->node_id, stream_);
      if (s && s->tx_credit_remaining < s->tx_window) return false;
    }
    return true;
  }
  // Socket reads and writes (send, sendmmsg, recvmmsg calls) of every node
  // of the mesh so far.
  uint64_t socket_calls() const {
    auto of = [](const NodePtr& n) {
      const auto c = n->socket->calls();
      return c.send_calls + c.recv_calls;
    };
    uint64_t total = of(mesh_.hub());
    for (auto& n : mesh_.far()) total += of(n);
    return total;
  }
  template <class F>
  size_t take(size_t i, F&& on) {
    bool more = false;
    auto events = queues_[i]->take(4096, more);
    for (auto& e : events) on(e.raw.data(), e.raw.size());
    return events.size();
  }

 private:
  Mesh mesh_;
  std::optional<ChannelId> channel_;
  uint64_t stream_ = 0;
  std::vector<std::shared_ptr<zura::ShardQueue>> queues_;
  bool ok_ = false;
};

// Drains every subscriber of `side` until `total` deliveries have arrived
// or none has for 20 ms (a datagram the kernel dropped never comes); the
// count that came.
template <class Side>
uint64_t drain(Side& side, uint64_t total) {
  uint64_t got = 0;
  auto last = std::chrono::steady_clock::now();
  wait_until([&] {
    const uint64_t before = got;
    for (size_t i = 0; i < side.subscribers(); ++i) got += side.take(i, [](const uint8_t*, size_t) {});
    const auto now = std::chrono::steady_clock::now();
    if (got != before) last = now;
    return got >= total || now - last > std::chrono::milliseconds(20);
  });
  return got;
}

// One message: from the publish to each subscriber finding it, one sample
// per subscriber; false when one of them never did within two seconds.
template <class Side, class Publish>
bool probe(Side& side, uint64_t seq, Samples& samples, Publish&& publish) {
  std::vector<char> seen(side.subscribers(), 0);
  size_t left = side.subscribers();
  const int64_t t0 = now_ns();
  publish();
  return wait_until(
      [&] {
        for (size_t i = 0; i < side.subscribers(); ++i) {
          if (seen[i]) continue;
          side.take(i, [&](const uint8_t* d, size_t n) {
            if (seq_of(d, n) != seq || seen[i]) return;
            seen[i] = 1;
            --left;
            samples.add(now_ns() - t0);
          });
        }
        return left == 0;
      },
      std::chrono::seconds(2));
}

#if ZAV_BENCH_NATS
template <class F>
void with_peers(benchmark::State& st, bool send_asap, F&& body) {
  const auto subs = static_cast<size_t>(st.range(0));
  std::string error;
  MeshFanout ours(subs, error);
  if (!ours.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  NatsFanout nats(subs, kChannel, send_asap, error);
  if (!nats.ok()) {
    st.SkipWithError(("NATS peer unavailable: " + error).c_str());
    return;
  }
  body(ours, nats);
}
#else
template <class F>
void with_peers(benchmark::State& st, bool, F&&) {
  st.SkipWithError("NATS peer not built: install nats-server and libnats-dev (scripts/bootstrap --bench)");
}
#endif

// A message counts once per subscriber that got it; a delivery refused for
// want of credit (the report's errors) or lost on the way is left out.
void BM_PublishThroughputVsNats(benchmark::State& st) {
  const auto size = static_cast<size_t>(st.range(1));
  const int per_round = round_messages(size);
  with_peers(st, false, [&](MeshFanout& ours, auto& nats) {
    const auto subs = ours.subscribers();
    const PublishConfig cfg = ours.config();
    const base::Bytes payload = payload_with(size, 0);
    const std::vector<uint8_t> raw(size, 0xAB);
    uint64_t ours_got = 0, nats_got = 0, refused = 0, stalls = 0, ours_lost = 0, nats_lost = 0;
    uint64_t ours_published = 0, ours_calls = 0;
    Versus v(st, "nats", 1, Clock::Wall);
    for (auto _ : st) {
      v.ours([&] {
        const uint64_t calls_before = ours.socket_calls();
        // Grants of the last round may still be on their way; one that
        // never comes leaves the stream short until the next one does.
        if (!wait_until([&] { return ours.credit_back(); }, std::chrono::milliseconds(5))) ++stalls;
        auto d = run_bounded(ours.mesh().runtime(), burst_task(ours.mesh().hub(), cfg, payload, per_round));
        if (!d) return;
        refused += d->refused;
        const uint64_t got = drain(ours, d->delivered);
        ours_got += got;
        ours_lost += d->delivered - got;
        ours_published += static_cast<uint64_t>(per_round);
        ours_calls += ours.socket_calls() - calls_before;
      });
      v.other([&] {
        for (int i = 0; i < per_round; ++i) nats.publish(raw.data(), static_cast<int>(raw.size()));
        const uint64_t want = static_cast<uint64_t>(per_round) * subs;
        const uint64_t got = drain(nats, want);
        nats_got += got;
        nats_lost += want - got;
      });
    }
    v.report_totals(static_cast<double>(ours_got) / static_cast<double>(subs),
                    static_cast<double>(nats_got) / static_cast<double>(subs));
    st.counters["ours_refused"] = static_cast<double>(refused);
    st.counters["credit_short"] = static_cast<double>(stalls);
    st.counters["ours_lost"] = static_cast<double>(ours_lost);
    st.counters["nats_lost"] = static_cast<double>(nats_lost);
    // Socket system calls of all our nodes (publisher and subscribers,
    // grants included) per published message; readiness waits not counted.
    if (ours_published) st.counters["ours_socket_calls_per_msg"] = static_cast<double>(ours_calls) / ours_published;
  });
}
BENCHMARK(BM_PublishThroughputVsNats)->Apply(shapes)->UseManualTime();

void BM_PublishLatencyVsNats(benchmark::State& st) {
  const auto size = static_cast<size_t>(st.range(1));
  with_peers(st, true, [&](MeshFanout& ours, auto& nats) {
    const PublishConfig cfg = ours.config();
    Samples ours_lat, nats_lat;
    uint64_t seq = 0, missed = 0;
    Versus v(st, "nats", 1, Clock::Wall);
    for (auto _ : st) {
      ++seq;
      v.ours([&] {
        std::optional<rt::TaskHandle<bool>> h;
        base::Bytes p = payload_with(size, seq);
        if (!probe(ours, seq, ours_lat,
                   [&] { h.emplace(rt::spawn(ours.mesh().runtime(), publish_one_task(ours.mesh().hub(), cfg, p))); })) {
          ++missed;
        }
        if (h) (void)h->wait();
      });
      const base::Bytes p = payload_with(size, seq);
      v.other([&] {
        if (!probe(nats, seq, nats_lat, [&] { nats.publish(p.data(), static_cast<int>(p.size())); })) ++missed;
      });
    }
    v.report(1);
    ours_lat.report(st, "ours");
    nats_lat.report(st, "nats");
    st.counters["missed"] = static_cast<double>(missed);
  });
}
BENCHMARK(BM_PublishLatencyVsNats)->Apply(shapes)->UseManualTime();

}  // namespace
