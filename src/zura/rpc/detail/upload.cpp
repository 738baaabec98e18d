#include "zura/rpc/detail/upload.h"

#include "zura/rpc/rpc_wire.h"

namespace zav::zura::detail {

bool offer_body(const UploadEntry& upload, base::Bytes body) {
  auto queued = upload.sender.try_send(std::move(body));
  if (queued || queued.error().kind != rt::TrySendErrorKind::full) return true;
  upload.lost->fetch_add(1, std::memory_order_relaxed);
  upload.token.cancel();
  return false;
}

OpenedUpload open_upload(ChunkSenders& senders, const RpcCallKey& key, const RpcRequestPayload& request,
                         const RpcCancellationToken& token) {
  auto [sender, receiver] = make_chunk_queue();
  auto lost = std::make_shared<std::atomic<uint64_t>>(0);
  auto entry = std::make_shared<const UploadEntry>(UploadEntry{std::move(sender), lost, token});
  const bool ends = (request.flags & REQUEST_END) != 0;
  // A new queue always has room for the first body.
  if (!(ends && request.body.empty())) offer_body(*entry, request.body);
  if (ends) return OpenedUpload{std::move(receiver), nullptr, std::move(lost)};
  senders.insert_or_replace(key, entry);
  return OpenedUpload{std::move(receiver), std::move(entry), std::move(lost)};
}

void apply_request_chunk_to_senders(uint64_t sender_node_id, const base::Bytes& payload, uint64_t caller_origin,
                                    uint64_t call_id, ChunkSenders& senders) {
  auto chunk = RpcRequestChunkPayload::decode(payload);
  if (!chunk || chunk->call_id != call_id) return;
  const RpcCallKey key{sender_node_id, caller_origin, call_id};
  auto upload = senders.find(key);
  if (!upload) return;
  bool ends = (chunk->flags & REQUEST_END) != 0;
  if (!(ends && chunk->body.empty()) && !offer_body(**upload, std::move(chunk->body))) ends = true;
  if (ends) (void)senders.take_if(key, [&](const auto& e) { return e == *upload; });
}

void OwnUploadCall::release() {
  if (!calls_) return;
  remove_own_call(*calls_, key_, token_);
  // Same owner: an expired handle still pins its control block, so no
  // later entry can share it.
  (void)senders_->take_if(key_, [&](const std::shared_ptr<const UploadEntry>& e) {
    return !upload_.owner_before(e) && !e.owner_before(upload_);
  });
  calls_.reset();
  senders_.reset();
  upload_.reset();
}

std::optional<AdmittedUpload> admit_upload_request(const rt::Executor& executor,
                                                   const std::shared_ptr<RpcResponsePublisher>& publisher,
                                                   InFlightCalls& calls, ChunkSenders& senders, const RpcCallKey& key,
                                                   const base::Bytes& frame, uint16_t required_flags,
                                                   std::string_view flag_text, bool end_header,
                                                   const std::optional<RequestGrantEmitter>& emitter) {
  auto request = RpcRequestPayload::decode(frame.slice(kRpcPrefixSize));
  if (!request) {
    spawn_answer(executor, publisher, key,
                 refusal(RpcStatus::BadRequest(), "malformed request: " + request.error().to_string(), end_header));
    return std::nullopt;
  }
  if ((request->flags & required_flags) != required_flags) {
    spawn_answer(executor, publisher, key, refusal(RpcStatus::Internal(), std::string(flag_text), end_header));
    return std::nullopt;
  }
  if (calls.contains(key)) {
    spawn_answer(executor, publisher, key,
                 refusal(RpcStatus::Internal(), "duplicate REQUEST for already-in-flight call_id", end_header));
    return std::nullopt;
  }
  RpcCancellationToken token;
  // Only the caller's worker inserts, so the key is still free.
  (void)calls.insert_new(key, token);
  auto upload = open_upload(senders, key, *request, token);
  AdmittedUpload admitted{std::move(*request), std::move(token), std::move(upload), std::nullopt, std::nullopt};
  if (emitter && parse_request_window_initial(admitted.request.headers)) admitted.emitter = emitter;
  if (admitted.request.flags & FLAG_RPC_TRACE_CONTEXT) admitted.trace = extract_trace_context(admitted.request.headers);
  return admitted;
}

}  // namespace zav::zura::detail
