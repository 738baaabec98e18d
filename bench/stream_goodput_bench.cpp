// Reliable stream goodput between two nodes on loopback against its floor,
// in the same run: the floor seals the same packets (the same events packed
// the same way) with the transport's packet builder and sends each with one
// sendto(2) to a socket nobody reads. Ours is one send of 1 MiB of events on
// a reliable stream with the default 64 KiB window, ending when the
// receiving node has queued every event. Beside the ratio it prints the
// datagrams per event each way: data packets sent and grants answering
// them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto_init.h"
#include "mesh_nodes.h"
#include "versus.h"
#include "zura/node/send.h"
#include "zura/node/stream_api.h"
#include "zura/node/streams.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/session_keys.h"
#include "zura/transport/zav_header.h"

namespace {

using namespace zav;
using namespace zav::bench;
using namespace zav::zura;

constexpr size_t kRoundBytes = 1 << 20;
constexpr uint64_t kStreamId = 7;

// The events of one round, packed as the stream send packs them.
std::vector<std::vector<base::Bytes>> packets_of(const std::vector<base::Bytes>& events) {
  std::vector<std::vector<base::Bytes>> out;
  size_t bytes = 0;
  for (const auto& e : events) {
    const size_t cost = kFrameLenSize + e.size();
    if (out.empty() || bytes + cost > kPacketPayloadLimit) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(e);
    bytes += cost;
  }
  return out;
}

// A UDP socket on 127.0.0.1 that nobody reads, and one to send from.
struct RawPath {
  int sink = -1;
  int fd = -1;
  sockaddr_in to{};
  RawPath() {
    sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&to), &len);
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~RawPath() {
    ::close(fd);
    ::close(sink);
  }
};

rt::Task<base::Result<void, StreamError>> send_task(NodePtr n, StreamHandle h, std::vector<base::Bytes> events) {
  co_return co_await n->send_on_stream(h, std::move(events));
}

// The same events one packet per call, retried 20 us after each
// Backpressure: what the stream path does without the send's own credit
// wait, which sleeps 5 ms and more once the window is spent.
rt::Task<base::Result<void, StreamError>> paced_send_task(NodePtr n, StreamHandle h,
                                                          std::vector<std::vector<base::Bytes>> packets) {
  for (auto& p : packets) {
    for (int tries = 0;; ++tries) {
      auto r = co_await n->send_on_stream(h, p);
      if (r) break;
      if (r.error().kind != StreamError::Kind::Backpressure || tries > 500'000) co_return r;
      co_await rt::sleep(base::Duration::from_micros(20));
    }
  }
  co_return base::Result<void, StreamError>{};
}

void goodput(benchmark::State& st, bool paced) {
  base::crypto_init();
  const auto size = static_cast<size_t>(st.range(0));
  std::string error;
  Mesh mesh(1, error);
  if (!mesh.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  const NodePtr& sender = mesh.hub();
  const NodePtr& receiver = mesh.far()[0];
  auto handle = sender->open_stream(receiver->node_id, kStreamId,
                                    StreamConfig{.window_bytes = DEFAULT_STREAM_WINDOW_BYTES,
                                                 .fairness_weight = 1,
                                                 .reliability = Reliability::Reliable,
                                                 .fair_scheduled = false});
  if (!handle) {
    st.SkipWithError("open_stream failed");
    return;
  }
  const size_t count = kRoundBytes / size;
  std::vector<base::Bytes> events;
  for (size_t i = 0; i < count; ++i) events.emplace_back(std::vector<uint8_t>(size, 0xAB));
  const auto packets = packets_of(events);

  std::vector<std::shared_ptr<ShardQueue>> queues;
  for (uint16_t s = 0; s < receiver->config.num_shards; ++s) queues.push_back(receiver->channels->queue_for(s));
  auto drained = [&](size_t want) {
    size_t got = 0;
    wait_until([&] {
      for (auto& q : queues) {
        bool more = false;
        got += q->take(65536, more).size();
      }
      return got >= want;
    });
    return got;
  };
  auto credit_back = [&] {
    auto s = sender->stream_stats(receiver->node_id, kStreamId);
    return !s || s->tx_credit_remaining >= s->tx_window;
  };

  RawPath raw;
  std::array<uint8_t, 32> key{};
  key.fill(7);
  auto builder = PacketBuilder::with_shared_counter(key, 0x1234567890ABCDEF, 0, new_shared_counter());
  uint64_t seq = 0, failed = 0, lost = 0;

  auto sent_packets = [&] {
    auto s = sender->stream_stats(receiver->node_id, kStreamId);
    return s ? s->tx_seq : 0;
  };
  auto grant_packets = [&] { return receiver->streams->stream_counters->get(kGrantPackets); };
  const uint64_t packets_before = sent_packets(), grants_before = grant_packets();
  uint64_t rounds = 0;

  Versus v(st, "floor", 1, Clock::Wall);
  for (auto _ : st) {
    v.ours([&] {
      wait_until([&] { return credit_back(); });
      auto r = paced ? run_bounded(mesh.runtime(), paced_send_task(sender, *handle, packets))
                     : run_bounded(mesh.runtime(), send_task(sender, *handle, events));
      if (!r || !*r) {
        ++failed;
        return;
      }
      lost += count - drained(count);
      ++rounds;
    });
    v.other([&] {
      for (const auto& p : packets) {
        base::Bytes sealed = builder->build(kStreamId, seq++, p, FLAG_RELIABLE);
        benchmark::DoNotOptimize(::sendto(raw.fd, sealed.data(), sealed.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&raw.to), sizeof raw.to));
      }
    });
  }
  v.report(static_cast<double>(count * size), true);
  st.counters["failed_sends"] = static_cast<double>(failed);
  st.counters["lost"] = static_cast<double>(lost);
  if (rounds > 0) {
    const auto events = static_cast<double>(rounds * count);
    st.counters["data_dgrams/event"] = static_cast<double>(sent_packets() - packets_before) / events;
    st.counters["grant_dgrams/event"] = static_cast<double>(grant_packets() - grants_before) / events;
  }
}
void BM_ReliableStreamGoodputVsRawSeal(benchmark::State& st) { goodput(st, false); }
BENCHMARK(BM_ReliableStreamGoodputVsRawSeal)->Arg(1024)->Arg(8000)->ArgName("bytes")->UseManualTime();

}  // namespace

namespace {
void BM_ReliableStreamPacedGoodputVsRawSeal(benchmark::State& st) { goodput(st, true); }
BENCHMARK(BM_ReliableStreamPacedGoodputVsRawSeal)->Arg(1024)->Arg(8000)->ArgName("bytes")->UseManualTime();
}  // namespace
