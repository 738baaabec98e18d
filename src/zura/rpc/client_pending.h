// The caller's table of waiting calls and the dispatcher of its reply
// channels.
//
// `RpcClientPending` maps a call id to the peer the call was sent to (0:
// any) and the call's entry, by call mode. Every registration gets a
// ticket naming that registration alone: a call removes its entry through
// its ticket, so a call whose id was registered again (which replaces the
// old entry) never removes the newer call's entry.
//
// `RpcClientFold::apply_inbound` routes RESPONSE and REQUEST_GRANT frames of
// a reply channel to the waiting call; everything it cannot use is dropped.
//
// Both are safe for concurrent use. No table lock is held while sending on
// a call's channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/sharded_map.h"
#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "zura/rpc/inbound_event.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

// One element of a response stream. Value type. Overflow: the reader fell
// so far behind that the stream was given up (see StreamQueueBudget).
struct StreamItem {
  enum class Kind : uint8_t { Data, End, Error, Overflow };
  Kind kind = Kind::End;
  base::Bytes data;             // Data
  RpcResponsePayload response;  // Error: the whole response (status not 0)

  [[nodiscard]] static StreamItem make_data(base::Bytes b) { return {Kind::Data, std::move(b), {}}; }
  [[nodiscard]] static StreamItem make_end() { return {}; }
  [[nodiscard]] static StreamItem make_error(RpcResponsePayload r) { return {Kind::Error, {}, std::move(r)}; }
  [[nodiscard]] static StreamItem make_overflow() { return {Kind::Overflow, {}, {}}; }
};

// Bounds the data items a stream call holds unread: a server that is not
// paced by a window (or ignores it) must not grow the caller's memory
// without limit. Chunks are single frames, so the items bound the bytes
// too. The dispatcher takes one place per data item, the reader gives it
// back as it reads. Safe for concurrent use.
class StreamQueueBudget {
 public:
  static constexpr uint32_t kCapacity = 4096;

  explicit StreamQueueBudget(uint32_t capacity = kCapacity) : capacity_(capacity) {}
  [[nodiscard]] bool try_take() {
    if (queued_.fetch_add(1, std::memory_order_acq_rel) < capacity_) return true;
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  void give_back() { queued_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  const uint32_t capacity_;
  std::atomic<uint32_t> queued_{0};
};

// Transport (Connection) text a stream ends with once it overflowed.
inline constexpr std::string_view kResponseQueueOverflowText = "response queue overflow";

using ResponseSender = rt::OneshotSender<RpcResponsePayload>;
using ResponseReceiver = rt::OneshotReceiver<RpcResponsePayload>;
using StreamItemSender = rt::mpsc::UnboundedSender<StreamItem>;
using CreditSender = rt::mpsc::UnboundedSender<uint32_t>;

namespace pending {
struct Unary {
  ResponseSender response;
};
struct Streaming {
  StreamItemSender items;
  std::shared_ptr<StreamQueueBudget> budget;  // null: unbounded
};
struct ClientStream {
  std::optional<ResponseSender> response;
  CreditSender credits;
};
struct Duplex {
  StreamItemSender items;
  CreditSender credits;
  std::shared_ptr<StreamQueueBudget> budget;  // null: unbounded
};
}  // namespace pending

using PendingEntry = std::variant<pending::Unary, pending::Streaming, pending::ClientStream, pending::Duplex>;

// Names one registration of a call id. Value type.
struct PendingTicket {
  uint64_t call_id = 0;
  uint64_t serial = 0;
  friend bool operator==(const PendingTicket&, const PendingTicket&) = default;
};

class RpcClientPending {
 public:
  RpcClientPending() = default;
  RpcClientPending(const RpcClientPending&) = delete;
  RpcClientPending& operator=(const RpcClientPending&) = delete;

  // A unary call: the receiver of its response. Replaces (and drops) an
  // entry already stored under the id.
  [[nodiscard]] std::pair<ResponseReceiver, PendingTicket> register_unary(uint64_t call_id,
                                                                         uint64_t expected_peer);
  // The other modes, with the channels their call handles made.
  [[nodiscard]] PendingTicket register_entry(uint64_t call_id, uint64_t expected_peer, PendingEntry entry);

  // Removes the entry only while it is still this registration's.
  bool remove(const PendingTicket& ticket);
  [[nodiscard]] bool contains(uint64_t call_id) const { return map_.contains(call_id); }
  [[nodiscard]] size_t size() const { return map_.size(); }

  // A RESPONSE that decoded, from `sender` (the delivering node).
  void apply_response(uint64_t sender, uint64_t call_id, RpcResponsePayload response);
  // A usable REQUEST_GRANT's credits, from `sender`.
  void apply_request_grant(uint64_t sender, uint64_t call_id, uint32_t credits);
  // One RESPONSE of a server-streaming or duplex call: a chunk, the end, or
  // a failure that ends the stream. Ignored unless the call's entry is a
  // stream expecting `sender`. A data chunk beyond the entry's budget ends
  // the stream with an Overflow item instead.
  void dispatch_streaming_chunk(uint64_t sender, const RpcResponsePayload& response, uint64_t call_id);

 private:
  struct Slot {
    uint64_t expected_peer = 0;
    uint64_t serial = 0;
    PendingEntry entry;
  };
  void deliver_chunk(const StreamItemSender& items, StreamQueueBudget* budget, const PendingTicket& ticket,
                     const RpcResponsePayload& response);

  std::atomic<uint64_t> next_serial_{1};
  base::ShardedMap<uint64_t, Slot> map_;
};

// Whether a response ends its stream: a non-zero status, or a header named
// "zrpc-streaming" (ASCII case-insensitively) whose value is exactly "end".
[[nodiscard]] bool streaming_response_is_terminal(const RpcResponsePayload& response);

// The dispatcher of one node's reply channels. Safe for concurrent use; the
// reply subscription calls it one frame at a time, in arrival order.
class RpcClientFold {
 public:
  explicit RpcClientFold(std::shared_ptr<RpcClientPending> pending) : pending_(std::move(pending)) {}

  void apply_inbound(const RpcInboundEvent& event);
  [[nodiscard]] const std::shared_ptr<RpcClientPending>& pending() const { return pending_; }

 private:
  std::shared_ptr<RpcClientPending> pending_;
};

}  // namespace zav::zura
