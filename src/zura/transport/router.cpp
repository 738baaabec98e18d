#include "zura/transport/router.h"

#include "base/error.h"
#include "zura/transport/routing_table.h"
#include "zura/transport/scheduler.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

// Yields when `running` is found false. Holds everything it uses.
rt::Task<void> router_task(std::shared_ptr<ZavSocket> socket,
                           std::shared_ptr<FairScheduler> scheduler,
                           std::shared_ptr<std::atomic<bool>> running) {
  RouterBatch batch;
  while (running->load(std::memory_order_acquire)) {
    std::optional<QueuedPacket> p = scheduler->dequeue();
    if (!p) {
      // Every enqueue and `stop()` leave a permit, so a wake-up that came
      // before this wait is not lost.
      co_await scheduler->wait();
      continue;
    }
    if (scheduler->pending() == 0) {
      // A failed send loses the packet; reliable streams recover it.
      (void)co_await socket->send_to(p->packet.span(), p->dest);
      continue;
    }
    batch.clear();
    group_by_dest(batch, p->dest, std::move(p->packet));
    for (size_t i = 1; i < RouterBatch::kMaxPackets; ++i) {
      std::optional<QueuedPacket> next = scheduler->dequeue();
      if (!next) break;
      group_by_dest(batch, next->dest, std::move(next->packet));
    }
    for (const DestGroup& g : batch.groups())
      for (const base::Bytes& pkt : g.packets) (void)co_await socket->send_to(pkt.span(), g.dest);
  }
}

}  // namespace

void RouterBatch::clear() {
  if (groups_.size() > kMaxPackets) {
    groups_.clear();
  } else {
    for (size_t i = 0; i < used_; ++i) groups_[i].packets.clear();
  }
  used_ = 0;
}

void group_by_dest(RouterBatch& batch, const base::SocketAddr& dest, base::Bytes packet) {
  for (size_t i = 0; i < batch.used_; ++i) {
    if (batch.groups_[i].dest == dest) {
      batch.groups_[i].packets.push_back(std::move(packet));
      return;
    }
  }
  if (batch.used_ == batch.groups_.size()) batch.groups_.emplace_back();
  DestGroup& g = batch.groups_[batch.used_++];
  g.dest = dest;
  g.packets.push_back(std::move(packet));
}

ZavRouter::ZavRouter(std::shared_ptr<ZavSocket> socket, std::shared_ptr<RoutingTable> routing_table,
                     std::shared_ptr<FairScheduler> scheduler)
    : socket_(std::move(socket)),
      routing_table_(std::move(routing_table)),
      scheduler_(std::move(scheduler)),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<rt::TaskHandle<void>> ZavRouter::start() {
  auto runtime = rt::Runtime::current();
  if (!runtime) base::fatal("ZavRouter::start called outside an asynchronous runtime");
  return start_on(runtime);
}

std::optional<rt::TaskHandle<void>> ZavRouter::start_on(const std::shared_ptr<rt::Runtime>& runtime) {
  bool was = false;
  if (!running_->compare_exchange_strong(was, true, std::memory_order_acq_rel)) return std::nullopt;
  return rt::spawn(runtime, router_task(socket_, scheduler_, running_));
}

void ZavRouter::stop() {
  running_->store(false, std::memory_order_release);
  scheduler_->wake();
}

}  // namespace zav::zura
