// The session engine's hot paths against their floors, in the same run:
// - the fair scheduler's enqueue and dequeue with 1, 64 and 1024 streams,
//   against pushes and pops on one bare lock-free queue;
// - sealed packets per second from a stream send (credit, sequence, pooled
//   build) through the scheduler and the router task onto a loopback UDP
//   socket, against a raw loop that seals the same packets and sends them
//   with one sendto(2) each.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/crypto_init.h"
#include "rt/task.h"
#include "zura/transport/detail/bounded_queue.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_socket.h"
#include "versus.h"

namespace {

using namespace zav;
using namespace zav::zura;

const base::SocketAddr kDest = base::SocketAddr::loopback_v4(9);

constexpr int kBatch = 4096;

// A scheduler with `streams` registered streams of weights 1 to 4. The
// returned references stand for senders that keep using their streams, so
// the periodic sweep does not drop the queues while they are empty.
struct Registered {
  std::unique_ptr<FairScheduler> s;
  std::vector<std::shared_ptr<StreamQueue>> held;
  int batch;  // what fits: at most 4096
};
Registered scheduler_with(uint64_t streams) {
  Registered r{std::make_unique<FairScheduler>(FairScheduler::kDefaultQuantum,
                                               FairScheduler::kDefaultPerStreamCapacity),
               {},
               static_cast<int>(std::min<uint64_t>(
                   kBatch, streams * FairScheduler::kDefaultPerStreamCapacity))};
  for (uint64_t id = 0; id < streams; ++id) {
    r.s->register_stream(id, static_cast<uint8_t>(1 + id % 4));
    r.held.push_back(r.s->queue(id));
  }
  return r;
}

// 4096 enqueues spread round-robin over the streams; the queues are
// emptied between iterations, untimed.
void BM_SchedulerEnqueue(benchmark::State& st) {
  const auto streams = static_cast<uint64_t>(st.range(0));
  auto [s, held, batch] = scheduler_with(streams);
  base::Bytes payload = base::Bytes::copy_from(std::string_view("x"));
  for (auto _ : st) {
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(s->enqueue({kDest, payload, i % streams}));
    st.PauseTiming();
    while (s->dequeue()) {
    }
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK(BM_SchedulerEnqueue)->Arg(1)->Arg(64)->Arg(1024);

// 4096 dequeues in weighted order from queues filled round-robin, untimed.
void BM_SchedulerDequeue(benchmark::State& st) {
  const auto streams = static_cast<uint64_t>(st.range(0));
  auto [s, held, batch] = scheduler_with(streams);
  base::Bytes payload = base::Bytes::copy_from(std::string_view("x"));
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < batch; ++i) (void)s->enqueue({kDest, payload, i % streams});
    st.ResumeTiming();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(s->dequeue());
  }
  st.SetItemsProcessed(st.iterations() * batch);
}
BENCHMARK(BM_SchedulerDequeue)->Arg(1)->Arg(64)->Arg(1024);

// Floor for both: 4096 pushes, then 4096 pops, on one bare queue.
void BM_BareQueueBatch(benchmark::State& st) {
  zura::detail::BoundedQueue<QueuedPacket> q(kBatch);
  base::Bytes payload = base::Bytes::copy_from(std::string_view("x"));
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) (void)q.try_push(QueuedPacket{kDest, payload, 1});
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q.try_pop());
  }
  st.SetItemsProcessed(st.iterations() * kBatch * 2);
}
BENCHMARK(BM_BareQueueBatch);

// Dequeue beside its floor in one run: 4096 dequeues in weighted order
// against 4096 pops from one bare queue; both are refilled untimed.
void BM_SchedulerDequeueVsBareQueue(benchmark::State& st) {
  const auto streams = static_cast<uint64_t>(st.range(0));
  auto [s, held, batch] = scheduler_with(streams);
  zura::detail::BoundedQueue<QueuedPacket> bare(kBatch);
  base::Bytes payload = base::Bytes::copy_from(std::string_view("x"));
  bench::Versus v(st, "floor");
  for (auto _ : st) {
    for (int i = 0; i < batch; ++i) (void)s->enqueue({kDest, payload, i % streams});
    v.ours([&] {
      for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(s->dequeue());
    });
    for (int i = 0; i < batch; ++i) (void)bare.try_push(QueuedPacket{kDest, payload, 1});
    v.other([&] {
      for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(bare.try_pop());
    });
  }
  v.report(batch);
}
BENCHMARK(BM_SchedulerDequeueVsBareQueue)->Arg(1)->Arg(64)->Arg(1024)->UseManualTime();

SessionKeys bench_keys() {
  SessionKeys k;
  std::array<uint8_t, 32> a;
  a.fill(7);
  k.tx_key = base::SecretBytes<32>(a);
  k.rx_key = base::SecretBytes<32>(a);
  k.session_id = 0x1234567890ABCDEF;
  return k;
}

// A UDP socket on 127.0.0.1 that nobody reads: the kernel drops what does
// not fit, sendto(2) still does all its work.
struct Sink {
  int fd = -1;
  base::SocketAddr addr;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = base::SocketAddr::loopback_v4(ntohs(a.sin_port));
  }
  ~Sink() { ::close(fd); }
};

constexpr int kPacketsPerIteration = kBatch;

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024); }

// Floor: seal each packet and send it with a plain sendto(2).
void BM_RawSealAndSend(benchmark::State& st) {
  base::crypto_init();
  Sink sink;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sink.addr.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto keys = bench_keys();
  auto builder = PacketBuilder::with_shared_counter(keys.tx_key.span(), keys.session_id, 0,
                                                    new_shared_counter());
  std::vector<base::Bytes> events{
      base::Bytes(std::vector<uint8_t>(static_cast<size_t>(st.range(0)), 0xAB))};
  uint64_t seq = 0;
  for (auto _ : st) {
    for (int i = 0; i < kPacketsPerIteration; ++i) {
      base::Bytes p = builder->build(1, seq++, events, FLAG_RELIABLE);
      benchmark::DoNotOptimize(
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
  }
  ::close(fd);
  st.SetItemsProcessed(st.iterations() * kPacketsPerIteration);
}
BENCHMARK(BM_RawSealAndSend)->Apply(sizes)->UseRealTime();

// The stream path: take credit and a sequence number, build with the
// session's pooled builder, enqueue; the router task (one reactor thread)
// takes the packets out and sends them. An iteration ends when the
// scheduler has handed out everything it was given.
void BM_StreamSendThroughRouter(benchmark::State& st) {
  base::crypto_init();
  Sink sink;
  auto runtime = rt::Runtime::create({.name = "bench-router", .threads = 1});
  auto socket = rt::block_on(runtime, [](base::SocketAddr bind) -> rt::Task<std::shared_ptr<ZavSocket>> {
    auto s = co_await ZavSocket::with_config(bind, 4 << 20, 4 << 20);
    co_return s ? *s : nullptr;
  }(base::SocketAddr::loopback_v4(0)));
  if (!socket || !*socket) {
    st.SkipWithError("no socket");
    return;
  }
  auto sched = std::make_shared<FairScheduler>(FairScheduler::kDefaultQuantum,
                                               FairScheduler::kDefaultPerStreamCapacity);
  auto router = std::make_shared<ZavRouter>(*socket, std::make_shared<RoutingTable>(1), sched);
  auto handle = rt::block_on(runtime, [](std::shared_ptr<ZavRouter> r)
                                          -> rt::Task<std::optional<rt::TaskHandle<void>>> {
    co_return r->start();
  }(router));

  auto session = ZavSession::create(bench_keys(), sink.addr, 64, false);
  const uint64_t epoch = session->open_stream_full(1, false, 1, 0);
  sched->register_stream(1, 1);
  std::vector<base::Bytes> events{
      base::Bytes(std::vector<uint8_t>(static_cast<size_t>(st.range(0)), 0xAB))};
  const uint32_t wire = static_cast<uint32_t>(st.range(0)) + 4 + kPacketOverhead;
  for (auto _ : st) {
    for (int i = 0; i < kPacketsPerIteration; ++i) {
      auto credit = ZavSession::try_acquire_tx_credit_inner(session, 1, epoch, wire);
      QueuedPacket q{sink.addr,
                     ThreadLocalPool::get(session->builder_pool())
                         .build(1, credit->sequence, events, 0),
                     1};
      while (!sched->enqueue(q)) std::this_thread::yield();
      credit->guard.disarm();
    }
    while (sched->pending() != 0) std::this_thread::yield();
  }
  router->stop();
  st.SetItemsProcessed(st.iterations() * kPacketsPerIteration);
}
BENCHMARK(BM_StreamSendThroughRouter)->Apply(sizes)->UseRealTime();

}  // namespace
