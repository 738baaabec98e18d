// Events per second between two single-peer UDP adapters on loopback
// (small JSON events, batches of 1,000, sent and polled back), against a raw
// loop that seals and sends the same packets over a loopback socket pair.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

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

rt::Task<void> shut_down_both(std::shared_ptr<Pair> q) {
  (void)co_await q->a->shutdown();
  (void)co_await q->b->shutdown();
}

void shut_down(const std::shared_ptr<Pair>& p) { (void)rt::block_on(p->rt, shut_down_both(p)); }

// A connected pair, or nothing with the benchmark marked as skipped.
std::shared_ptr<Pair> pair_for(benchmark::State& st) {
  base::crypto_init();
  auto p = make_pair();
  if (!p) st.SkipWithError("handshake failed");
  return p;
}

void BM_ZavAdapterEvents(benchmark::State& st) {
  auto p = pair_for(st);
  if (!p) return;
  auto batch = json_batch();
  auto cursor = std::make_shared<std::optional<std::string>>();
  size_t lost = 0;
  for (auto _ : st) {
    size_t got = rt::block_on(p->rt, round_trip(p, batch, cursor)).value();
    lost += kBatch - std::min(got, kBatch);
  }
  st.counters["lost"] = static_cast<double>(lost);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
  shut_down(p);
}
BENCHMARK(BM_ZavAdapterEvents)->UseRealTime();

// Floor: the same events framed into the same packets, sealed and sent over
// a loopback pair of plain sockets, and read back.
class RawLoop {
 public:
  explicit RawLoop(std::shared_ptr<const bus::Batch> batch) : batch_(std::move(batch)) {
    std::array<uint8_t, 32> key{};
    key.fill(3);
    builder_ = zura::PacketBuilder::with_shared_counter(key, 1, 0, zura::new_shared_counter());
    tx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    rx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    socklen_t len = sizeof addr_;
    ::getsockname(rx_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~RawLoop() {
    ::close(tx_);
    ::close(rx_);
  }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  // One batch sealed, sent and read back.
  void once() {
    size_t total = 0, sent = 0;
    auto flush = [&] {
      auto pkt = builder_->build(0, seq_++, pending_, 0);
      ::sendto(tx_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
      ++sent;
      pending_.clear();
      total = 0;
    };
    for (const auto& e : batch_->events) {
      if (total + e.raw.size() + 4 > zura::kMaxPayload) flush();
      pending_.push_back(e.raw);
      total += e.raw.size() + 4;
    }
    if (!pending_.empty()) flush();
    for (size_t i = 0; i < sent; ++i) benchmark::DoNotOptimize(::recv(rx_, buf_.data(), buf_.size(), 0));
  }

 private:
  std::shared_ptr<const bus::Batch> batch_;
  std::unique_ptr<zura::PacketBuilder> builder_;
  int tx_ = -1, rx_ = -1;
  sockaddr_in addr_{};
  std::vector<base::Bytes> pending_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  uint64_t seq_ = 0;
};

void BM_ZavRawSealAndSend(benchmark::State& st) {
  base::crypto_init();
  RawLoop raw(json_batch());
  for (auto _ : st) raw.once();
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
}
BENCHMARK(BM_ZavRawSealAndSend)->UseRealTime();

// The two above in one run, rounds alternating: both rates and the ratio.
void BM_ZavAdapterVsRaw(benchmark::State& st) {
  auto p = pair_for(st);
  if (!p) return;
  auto batch = json_batch();
  auto cursor = std::make_shared<std::optional<std::string>>();
  RawLoop raw(batch);
  constexpr int kRound = 20;
  double ours_s = 0, raw_s = 0;
  size_t lost = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      size_t got = rt::block_on(p->rt, round_trip(p, batch, cursor)).value();
      lost += kBatch - std::min(got, kBatch);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; ++i) raw.once();
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(st.iterations() * kRound * kBatch);
  st.counters["ours_M/s"] = n / ours_s / 1e6;
  st.counters["floor_M/s"] = n / raw_s / 1e6;
  st.counters["ratio"] = raw_s / ours_s;
  st.counters["lost"] = static_cast<double>(lost);
  shut_down(p);
}
BENCHMARK(BM_ZavAdapterVsRaw)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
