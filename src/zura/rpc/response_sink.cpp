#include "zura/rpc/response_sink.h"

#include "rt/task.h"

namespace zav::zura {

bool RpcResponseSink::try_send(base::Bytes chunk) {
  auto queued = chunks_.try_send(std::move(chunk));
  if (queued) return true;
  if (metrics_) metrics_->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
  // A closed queue means nobody forwards any more (the call was cancelled):
  // nothing a caller waits for is lost.
  if (lost_ && queued.error().kind == rt::TrySendErrorKind::full) lost_->fetch_add(1, std::memory_order_relaxed);
  return false;
}

rt::Task<bool> RpcResponseSink::send(base::Bytes chunk) {
  auto queued = co_await chunks_.send(std::move(chunk));
  if (queued) co_return true;
  if (metrics_) metrics_->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
  co_return false;
}

}  // namespace zav::zura
