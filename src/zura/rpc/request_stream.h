// What a client-streaming or duplex handler receives: its context
// (`RpcStreamingContext`) and its view of the caller's upload
// (`RequestStream`); and the request-window grant emitter through which a
// stream returns one credit per chunk it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "rt/asio.h"
#include "rt/mpsc.h"
#include "zura/rpc/cancellation_token.h"
#include "zura/rpc/rpc_handler.h"
#include "zura/rpc/rpc_headers.h"

namespace zav::zura {

// Handed to the handler by value.
struct RpcStreamingContext {
  RpcHeaders headers;                 // the REQUEST's, in frame order
  std::optional<TraceContext> trace;  // only when the REQUEST set the trace flag
  RpcCancellationToken cancellation;
  uint64_t caller_origin = 0;
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;  // Unix nanoseconds; 0: none
};

// Credits for one call: the call key and how many chunks were consumed.
struct RequestGrantItem {
  uint64_t sender_node_id = 0;
  uint64_t caller_origin = 0;
  uint64_t call_id = 0;
  uint32_t credits = 0;
};

// Takes a grant item and returns at once, from any thread. Copies share
// the queue behind it, which closes once the last copy is gone.
using RequestGrantEmitter = std::function<void(const RequestGrantItem&)>;

// The value of the first "zrpc-request-window-initial" header (ASCII
// case-insensitively): an optional "+" and decimal digits of a u32.
// Nothing when absent or when that first header does not parse.
[[nodiscard]] std::optional<uint32_t> parse_request_window_initial(const RpcHeaders& headers);

// The handler's view of the upload. Move-only; confined to the handler.
class RequestStream {
 public:
  // `lost` counts the bodies the upload lost to a full queue.
  RequestStream(rt::mpsc::Receiver<base::Bytes> chunks, std::optional<RequestGrantEmitter> emitter, RpcCallKey key,
                std::shared_ptr<const std::atomic<uint64_t>> lost = nullptr)
      : chunks_(std::move(chunks)), emitter_(std::move(emitter)), key_(key), lost_(std::move(lost)) {}
  RequestStream(RequestStream&&) noexcept = default;
  RequestStream& operator=(RequestStream&&) noexcept = default;
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  // The next request body, or nullopt once the upload is over (its end,
  // a CANCEL, or the end of the call). With an emitter, every body handed
  // out first returns one credit to the caller. Waits while nothing is
  // queued; cancelling the wait throws and loses nothing. The stream must
  // outlive the wait.
  [[nodiscard]] rt::Task<std::optional<base::Bytes>> next();
  [[nodiscard]] bool returns_credits() const { return emitter_.has_value(); }
  // Whether the upload lost a chunk to a full queue. Such an upload ends
  // early, the call's token is cancelled, and the call answers status 6
  // whatever the handler returns: a handler should not act on a stream
  // that ended truncated.
  [[nodiscard]] bool truncated() const { return lost_ && lost_->load(std::memory_order_relaxed) != 0; }

 private:
  rt::mpsc::Receiver<base::Bytes> chunks_;
  std::optional<RequestGrantEmitter> emitter_;
  RpcCallKey key_;
  std::shared_ptr<const std::atomic<uint64_t>> lost_;
};

}  // namespace zav::zura
