// RpcResponseSink: how a server-streaming or duplex handler emits its
// response chunks. Each chunk goes into the call's queue of 1024 chunks,
// which the call's forwarder publishes in order. `try_send` never waits;
// `send` waits for room, which paces a handler by its caller's window.
//
// Move-only and confined to the handler that owns it: the call's stream of
// chunks ends once the handler has released its sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "zura/rpc/rpc_metrics.h"

namespace zav::zura {

class RpcResponseSink {
 public:
  RpcResponseSink(rt::mpsc::Sender<base::Bytes> chunks, std::shared_ptr<ServiceMetricsAtomic> metrics,
                  std::shared_ptr<std::atomic<uint64_t>> lost)
      : chunks_(std::move(chunks)), metrics_(std::move(metrics)), lost_(std::move(lost)) {}
  RpcResponseSink(RpcResponseSink&&) noexcept = default;
  RpcResponseSink& operator=(RpcResponseSink&&) noexcept = default;
  RpcResponseSink(const RpcResponseSink&) = delete;
  RpcResponseSink& operator=(const RpcResponseSink&) = delete;

  // Queues `chunk` without waiting; false when it was discarded because
  // 1024 chunks are waiting or the call no longer forwards (counted in
  // `streaming_chunks_dropped_total`). A chunk lost on a full queue makes
  // a successful call end with status 6: the caller is not left to take a
  // truncated stream for a whole one.
  bool try_send(base::Bytes chunk);
  // Queues `chunk`, waiting while 1024 chunks are queued; false once the
  // call no longer forwards (cancelled, or its forwarder gave up), which
  // loses nothing a caller waits for. Cancelling the wait throws and drops
  // the chunk. The sink must outlive the wait.
  [[nodiscard]] rt::Task<bool> send(base::Bytes chunk);

 private:
  rt::mpsc::Sender<base::Bytes> chunks_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  std::shared_ptr<std::atomic<uint64_t>> lost_;
};

}  // namespace zav::zura
