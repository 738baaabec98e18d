// Events per second between two single-peer UDP adapters on loopback
// (small JSON events, batches of 1,000, sent and polled back), against a raw
// loop that seals and sends the same packets over a loopback socket pair.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto_init.h"
#include "bus/zav/zav_adapter.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/packet_cipher.h"

namespace {

using namespace zav;
using bus::ZavAdapter;

constexpr size_t kBatch = 1000;

std::shared_ptr<const bus::Batch> json_batch() {
  auto b = std::make_shared<bus::Batch>();
  for (size_t i = 0; i < kBatch; ++i)
    b->events.push_back(bus::InternalEvent{
        base::Bytes::copy_from(fmt::format(R"({{"id":{},"kind":"tick","v":{}}})", i, i * 7)), i, 0});
  return b;
}

struct Pair {
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{"zav-bench", 2});
  std::shared_ptr<ZavAdapter> a, b;
};

rt::Task<bus::AdapterResult> init_of(std::shared_ptr<ZavAdapter> x) { co_return co_await x->init(); }

rt::Task<bool> connect(std::shared_ptr<Pair> p, bus::ZavAdapterConfig icfg) {
  auto ex = co_await rt::this_task::executor;
  auto rh = rt::spawn(ex, init_of(p->b));
  for (int i = 0; i < 200 && !p->b->local_port(); ++i) co_await rt::sleep(base::Duration::from_millis(5));
  if (!p->b->local_port()) co_return false;
  icfg.peer_addr = base::SocketAddr::loopback_v4(*p->b->local_port());
  p->a = std::move(*ZavAdapter::create(std::move(icfg)));
  auto ir = co_await p->a->init();
  auto rr = co_await rh.join();
  co_return ir && rr && *rr;
}

std::shared_ptr<Pair> make_pair() {
  auto kp = zura::StaticKeypair::generate();
  bus::ZavAdapterConfig r;
  r.bind_addr = base::SocketAddr::loopback_v4(0);
  r.role = bus::ZavRole::Responder;
  r.static_keypair = kp;
  r.handshake_retries = 1;
  bus::ZavAdapterConfig i = r;
  i.role = bus::ZavRole::Initiator;
  i.static_keypair.reset();
  i.peer_static_pubkey = kp.public_key;
  auto p = std::make_shared<Pair>();
  p->b = std::move(*ZavAdapter::create(std::move(r)));
  if (!rt::block_on(p->rt, connect(p, std::move(i))).value()) return nullptr;
  return p;
}

// One batch sent by one adapter and polled back (with a cursor) from the other.
rt::Task<size_t> round_trip(std::shared_ptr<Pair> p, std::shared_ptr<const bus::Batch> batch,
                            std::shared_ptr<std::optional<std::string>> cursor) {
  if (!co_await p->a->on_batch(batch)) co_return 0;
  size_t got = 0;
  for (int spin = 0; got < kBatch && spin < 100000; ++spin) {
    auto r = co_await p->b->poll_shard(0, *cursor, 4096);
    if (!r || r->events.empty()) {
      co_await rt::sleep(base::Duration::from_micros(20));
      continue;
    }
    got += r->events.size();
    *cursor = r->next_id;
  }
  co_return got;
}

void BM_ZavAdapterEvents(benchmark::State& st) {
  base::crypto_init();
  auto p = make_pair();
  if (!p) {
    st.SkipWithError("handshake failed");
    return;
  }
  auto batch = json_batch();
  auto cursor = std::make_shared<std::optional<std::string>>();
  size_t lost = 0;
  for (auto _ : st) {
    size_t got = rt::block_on(p->rt, round_trip(p, batch, cursor)).value();
    lost += kBatch - std::min(got, kBatch);
  }
  st.counters["lost"] = static_cast<double>(lost);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
  (void)rt::block_on(p->rt, [](std::shared_ptr<Pair> q) -> rt::Task<void> {
    (void)co_await q->a->shutdown();
    (void)co_await q->b->shutdown();
  }(p));
}
BENCHMARK(BM_ZavAdapterEvents)->UseRealTime();

// Floor: the same events framed into the same packets, sealed and sent over
// a loopback pair of plain sockets, and read back.
void BM_ZavRawSealAndSend(benchmark::State& st) {
  base::crypto_init();
  std::array<uint8_t, 32> key{};
  key.fill(3);
  auto builder = zura::PacketBuilder::with_shared_counter(key, 1, 0, zura::new_shared_counter());
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0), rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  auto batch = json_batch();
  std::vector<base::Bytes> pending;
  std::vector<uint8_t> buf(65536);
  uint64_t seq = 0;
  for (auto _ : st) {
    size_t total = 0, sent = 0;
    auto flush = [&] {
      auto pkt = builder->build(0, seq++, pending, 0);
      ::sendto(tx, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ++sent;
      pending.clear();
      total = 0;
    };
    for (const auto& e : batch->events) {
      if (total + e.raw.size() + 4 > zura::kMaxPayload) flush();
      pending.push_back(e.raw);
      total += e.raw.size() + 4;
    }
    if (!pending.empty()) flush();
    for (size_t i = 0; i < sent; ++i) benchmark::DoNotOptimize(::recv(rx, buf.data(), buf.size(), 0));
  }
  ::close(tx);
  ::close(rx);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
}
BENCHMARK(BM_ZavRawSealAndSend)->UseRealTime();

}  // namespace
