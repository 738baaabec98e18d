// The request side the client-streaming and duplex call state machines
// share: the table of open uploads, the opening of a call's upload from its
// REQUEST, the delivery of REQUEST_CHUNK payloads, and the removal of a
// call's own entries when its task ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "zura/rpc/detail/stream_call.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/rpc_headers.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_wire.h"

namespace zav::zura::detail {

// The sending end of one call's request queue, the count of bodies it
// lost to a full queue and the call's token. Immutable once shared.
struct UploadEntry {
  ChunkSender sender;
  std::shared_ptr<std::atomic<uint64_t>> lost;
  RpcCancellationToken token;
};

using ChunkSenders = CallTable<std::shared_ptr<const UploadEntry>>;

// Offers `body` to the call's queue without waiting. A body refused by a
// full queue is counted as lost and cancels the call's token: chunks carry
// no sequence numbers, so the handler would read past a gap unawares (a
// closed queue means nobody reads any more, which loses nothing anyone
// waits for). False when the body was lost.
bool offer_body(const UploadEntry& upload, base::Bytes body);

// A call's upload as its REQUEST opens it: the body is the first chunk
// (unless the REQUEST ends the upload with an empty body), and the upload
// stays open in `senders` unless the REQUEST carries REQUEST_END.
// `token` is the call's.
struct OpenedUpload {
  ChunkReceiver chunks;
  std::shared_ptr<const UploadEntry> entry;  // null: closed at once
  std::shared_ptr<std::atomic<uint64_t>> lost;
};
[[nodiscard]] OpenedUpload open_upload(ChunkSenders& senders, const RpcCallKey& key,
                                       const RpcRequestPayload& request, const RpcCancellationToken& token);

// A REQUEST an upload-taking state machine has admitted: its call is in
// `calls` under its own token and its upload is open.
struct AdmittedUpload {
  RpcRequestPayload request;
  RpcCancellationToken token;
  OpenedUpload upload;
  std::optional<RequestGrantEmitter> emitter;  // when the caller asked for a request window
  std::optional<TraceContext> trace;
};

// Decodes a REQUEST and checks that it sets every flag of `required_flags`
// and is not a duplicate; a refusal is answered here (`flag_text` for
// missing flags, the end-of-stream header when `end_header`) and gives
// nothing. Must run on the state machine's only inserting worker.
[[nodiscard]] std::optional<AdmittedUpload> admit_upload_request(
    const rt::Executor& executor, const std::shared_ptr<RpcResponsePublisher>& publisher, InFlightCalls& calls,
    ChunkSenders& senders, const RpcCallKey& key, const base::Bytes& frame, uint16_t required_flags,
    std::string_view flag_text, bool end_header, const std::optional<RequestGrantEmitter>& emitter);

// Delivers one REQUEST_CHUNK payload to its call's open upload; dropped
// when it does not decode, names another call id or has no open upload.
// REQUEST_END closes the upload, and so does a body lost to a full queue
// (nothing after the gap reaches the handler). Never waits, never answers.
void apply_request_chunk_to_senders(uint64_t sender_node_id, const base::Bytes& payload, uint64_t caller_origin,
                                    uint64_t call_id, ChunkSenders& senders);

// Routes one inbound frame of a state machine whose calls take uploads: a
// REQUEST goes to `on_request(key, frame)`, chunks to the open uploads, a
// CANCEL to both tables; anything else (STREAM_GRANT included) is dropped.
template <class OnRequest>
void route_upload_frame(const RpcInboundEvent& event, InFlightCalls& calls, ChunkSenders& senders,
                        OnRequest&& on_request) {
  const auto header = RpcFrameHeader::parse(event.frame.span());
  if (!header) return;
  const RpcCallKey key{event.sender_node_id, header->origin, header->call_id};
  switch (header->kind) {
    case RPC_KIND_REQUEST:
      if (event.frame.size() < kRpcPrefixSize) return;
      on_request(key, event.frame);
      return;
    case RPC_KIND_REQUEST_CHUNK:
      if (event.frame.size() < kRpcPrefixSize) return;
      apply_request_chunk_to_senders(key.sender_node_id, event.frame.slice(kRpcPrefixSize), key.origin, key.call_id,
                                     senders);
      return;
    case RPC_KIND_CANCEL:
      if (auto token = calls.take(key)) token->cancel();
      (void)senders.take(key);
      return;
    default:
      return;
  }
}

// The entries a call task owns, removed once (at the latest as the task
// unwinds) and only while they are still the task's own. The upload is
// held weakly: a sending end kept here would keep the handler's stream
// from ever ending.
class OwnUploadCall {
 public:
  OwnUploadCall(std::shared_ptr<InFlightCalls> calls, std::shared_ptr<ChunkSenders> senders, RpcCallKey key,
                RpcCancellationToken token, std::weak_ptr<const UploadEntry> upload)
      : calls_(std::move(calls)),
        senders_(std::move(senders)),
        key_(key),
        token_(std::move(token)),
        upload_(std::move(upload)) {}
  ~OwnUploadCall() { release(); }
  OwnUploadCall(const OwnUploadCall&) = delete;
  OwnUploadCall& operator=(const OwnUploadCall&) = delete;

  void release();

 private:
  std::shared_ptr<InFlightCalls> calls_;
  std::shared_ptr<ChunkSenders> senders_;
  RpcCallKey key_;
  RpcCancellationToken token_;
  std::weak_ptr<const UploadEntry> upload_;
};

}  // namespace zav::zura::detail
