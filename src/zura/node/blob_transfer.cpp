// Chunk fetches over the mesh: the request goes out on a fresh transfer
// stream and the installed engine completes the fetch when the data has
// arrived and checked out. Every failure of a fetch withdraws what it
// registered, so an abandoned fetch leaves nothing behind in the engine.
#include <fmt/format.h>

#include <atomic>

#include "brimholt/transfer_wire.h"
#include "rt/oneshot.h"
#include "rt/time.h"
#include "zura/node/extension_slots.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr uint16_t kSubprotocolTransfer = 0x1100;
constexpr base::Duration kFetchTimeout = base::Duration::from_secs(30);
constexpr base::Duration kDiscoveryTimeout = base::Duration::from_secs(10);

std::atomic<uint64_t> TRANSFER_STREAM_NONCE{1};

using FetchResult = base::Result<base::Bytes, brimholt::BlobError>;

void withdraw(BlobTransferEngine& engine, uint64_t stream_id) {
  if (auto holder = engine.remove_pending(stream_id)) engine.close_receive_stream(*holder, stream_id);
}

rt::Task<base::Result<FetchResult, rt::RecvError>> receive(
    std::shared_ptr<rt::OneshotReceiver<FetchResult>> rx) {
  co_return co_await rx->recv();
}

}  // namespace

uint64_t ZuraNode::next_transfer_stream_id() {
  const uint64_t n = TRANSFER_STREAM_NONCE.fetch_add(1, std::memory_order_relaxed);
  return (n & 0xFFFFFFFFFFFFull) | 0x2000000000000000ull;
}

std::string ZuraNode::blob_hex(const std::array<uint8_t, 32>& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : hash) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::shared_ptr<BlobTransferEngine> ZuraNode::serve_blob_transfer(std::shared_ptr<BlobTransferEngine> engine) {
  slots->blob_transfer.set(engine);
  return engine;
}

rt::Task<bus::AdapterResult> ZuraNode::send_transfer_control(uint64_t peer, uint64_t stream_id,
                                                             std::array<uint8_t, 32> hash) {
  auto path = peer_send_path(*sessions, peer);
  if (!path) co_return base::fail(bus::AdapterError::connection(fmt::format("transfer control: no session for {:#x}", peer)));
  const base::Bytes message(brimholt::TransferControl::request(hash).encode());
  base::Bytes sealed;
  {
    auto builder = ThreadLocalPool::get(path->session->builder_pool());
    auto stream = path->session->get_or_create_stream(stream_id);
    stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
    const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
    const base::Bytes events[1] = {message};
    sealed = builder.build_subprotocol(stream_id, seq, events, FLAG_RELIABLE, kSubprotocolTransfer);
  }
  auto datagram = frame_for_path(*path, node_id, std::move(sealed));
  auto sock = socket;
  auto r = co_await sock->send_to(datagram.span(), path->addr);
  if (!r) co_return base::fail(bus::AdapterError::connection("transfer control: send failed: " + r.error().message()));
  co_return bus::AdapterResult{};
}

namespace {

// The fetch with its wait bounded by `wait`; the discovering fetch gives
// each peer a shorter one, and so withdraws an attempt it gives up on.
rt::Task<base::Result<base::Bytes, brimholt::BlobError>> fetch_within(std::shared_ptr<ZuraNode> self, uint64_t holder,
                                                                     std::array<uint8_t, 32> hash,
                                                                     base::Duration wait) {
  auto engine = self->slots->blob_transfer.get();
  if (!engine) co_return base::fail(brimholt::BlobError::backend("blob transfer: engine not installed (serve_blob_transfer?)"));
  const uint64_t stream_id = ZuraNode::next_transfer_stream_id();
  auto [tx, rx] = rt::oneshot<FetchResult>();
  engine->register_pending(stream_id, holder, hash, std::move(tx));
  (void)self->open_stream(holder, stream_id,
                          StreamConfig{.window_bytes = DEFAULT_STREAM_WINDOW_BYTES,
                                       .fairness_weight = 1,
                                       .reliability = Reliability::Reliable,
                                       .fair_scheduled = false});
  auto sent = co_await self->send_transfer_control(holder, stream_id, hash);
  if (!sent) {
    withdraw(*engine, stream_id);
    co_return base::fail(brimholt::BlobError::backend("blob transfer: send request failed: " + sent.error().to_string()));
  }
  auto receiver = std::make_shared<rt::OneshotReceiver<FetchResult>>(std::move(rx));
  auto got = co_await rt::timeout(wait, receive(receiver));
  if (!got) {
    withdraw(*engine, stream_id);
    co_return base::fail(brimholt::BlobError::not_found("blob transfer: timed out fetching mesh://" + ZuraNode::blob_hex(hash)));
  }
  if (!*got) {
    withdraw(*engine, stream_id);
    co_return base::fail(brimholt::BlobError::backend("blob transfer: engine dropped the reply"));
  }
  co_return std::move(**got);
}

}  // namespace

rt::Task<base::Result<base::Bytes, brimholt::BlobError>> ZuraNode::transfer_fetch_chunk(
    uint64_t holder, std::array<uint8_t, 32> hash) {
  co_return co_await fetch_within(shared_from_this(), holder, hash, kFetchTimeout);
}

rt::Task<base::Result<base::Bytes, brimholt::BlobError>> ZuraNode::transfer_fetch_chunk_discovered(
    std::array<uint8_t, 32> hash) {
  auto self = shared_from_this();
  std::vector<uint64_t> ids;
  self->sessions->peers.for_each([&](const uint64_t& id, const PeerInfo&) { ids.push_back(id); });
  if (ids.empty()) {
    co_return base::fail(
        brimholt::BlobError::not_found("blob transfer: no connected peers to discover mesh://" + blob_hex(hash)));
  }
  for (uint64_t id : ids) {
    auto r = co_await fetch_within(self, id, hash, kDiscoveryTimeout);
    if (r) co_return std::move(*r);
  }
  co_return base::fail(
      brimholt::BlobError::not_found("blob transfer: no connected peer served mesh://" + blob_hex(hash)));
}

}  // namespace zav::zura
