#include "zura/node/blob_transfer_engine.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/sharded_map.h"
#include "brimholt/chunk_source.h"
#include "brimholt/hash.h"
#include "brimholt/transfer_wire.h"
#include "rt/runtime.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"

namespace zav::zura {

namespace {

using FetchResult = base::Result<base::Bytes, brimholt::BlobError>;

struct Pending {
  std::mutex mu;
  const uint64_t holder;
  const std::array<uint8_t, 32> hash;
  std::optional<BlobTransferEngine::FetchReply> reply;  // under mu
  std::optional<uint64_t> total_len;                    // under mu
  std::vector<uint8_t> buffer;                          // under mu
  uint64_t next_seq = 0;                                // under mu
  std::map<uint64_t, std::vector<base::Bytes>> reorder;  // under mu
  bool ended = false;                                   // under mu

  Pending(uint64_t h, std::array<uint8_t, 32> x, BlobTransferEngine::FetchReply r)
      : holder(h), hash(x), reply(std::move(r)) {}
};

enum class Step { Incomplete, Complete, Failed };

}  // namespace

struct ChunkTransferEngine::State {
  std::weak_ptr<ZuraNode> node;
  std::shared_ptr<brimholt::ChunkSource> chunks;
  ChunkServingLimits limits;
  base::ShardedMap<uint64_t, std::shared_ptr<Pending>> pending;

  std::mutex serving_mu;
  size_t serving_total = 0;                              // under serving_mu
  absl::flat_hash_map<uint64_t, size_t> serving_by_peer;  // under serving_mu
  std::atomic<uint64_t> foreign{0};
  std::atomic<uint64_t> refused{0};

  // Takes the entry out of the map when it is still `entry`.
  bool take(uint64_t stream_id, const std::shared_ptr<Pending>& entry) {
    return pending.compute(stream_id, [&](std::optional<std::shared_ptr<Pending>>& v) {
      if (!v || *v != entry) return false;
      v.reset();
      return true;
    });
  }
};

namespace {

// A place among the requests being served, given back when the serving
// task ends however it ends.
class ServingSlot {
 public:
  ServingSlot(std::shared_ptr<ChunkTransferEngine::State> st, uint64_t peer) : st_(std::move(st)), peer_(peer) {}
  ServingSlot(ServingSlot&& o) noexcept : st_(std::move(o.st_)), peer_(o.peer_) {}
  ServingSlot& operator=(ServingSlot&&) = delete;
  ~ServingSlot() {
    if (!st_) return;
    std::lock_guard lk(st_->serving_mu);
    --st_->serving_total;
    if (auto it = st_->serving_by_peer.find(peer_); it != st_->serving_by_peer.end() && --it->second == 0)
      st_->serving_by_peer.erase(it);
  }

 private:
  std::shared_ptr<ChunkTransferEngine::State> st_;
  uint64_t peer_;
};

rt::Task<bool> send_one(std::shared_ptr<ZuraNode> node, StreamHandle h, base::Bytes frame) {
  std::vector<base::Bytes> events;
  events.push_back(std::move(frame));
  auto r = co_await node->send_with_retry(h, std::move(events), 64);
  co_return r.has_value();
}

constexpr StreamConfig kServeStream{.window_bytes = 0,
                                    .fairness_weight = 1,
                                    .reliability = Reliability::Reliable,
                                    .fair_scheduled = false};

rt::Task<void> serve_chunk(std::shared_ptr<ZuraNode> node, std::shared_ptr<brimholt::ChunkSource> chunks,
                           uint64_t peer, uint64_t stream_id, std::array<uint8_t, 32> hash, ServingSlot slot) {
  auto h = node->open_stream(peer, stream_id, kServeStream);
  if (!h) co_return;
  {
    // The place is given back before the last frame leaves: the requester
    // can ask again only once it has that frame.
    std::optional<ServingSlot> place(std::move(slot));
    auto chunk = co_await chunks->fetch_chunk(hash);
    if (!chunk || chunk->empty()) {
      place.reset();
      const auto header = chunk ? brimholt::TransferHeader::found_blob(0) : brimholt::TransferHeader::not_found();
      (void)co_await send_one(node, *h, brimholt::encode_event(header));
    } else if (co_await send_one(node, *h, brimholt::encode_event(brimholt::TransferHeader::found_blob(chunk->size())))) {
      for (size_t off = 0; off < chunk->size(); off += TRANSFER_FRAME_BYTES) {
        const size_t n = std::min(TRANSFER_FRAME_BYTES, chunk->size() - off);
        if (off + n == chunk->size()) place.reset();
        if (!co_await send_one(node, *h, chunk->slice(off, n))) break;
      }
    }
  }
  co_await node->close_stream_graceful(peer, stream_id);
}

// Beyond the serving limits: the answer a missing chunk gets, with no
// store read and no wait for its acknowledgement.
rt::Task<void> refuse_request(std::shared_ptr<ZuraNode> node, uint64_t peer, uint64_t stream_id) {
  auto h = node->open_stream(peer, stream_id, kServeStream);
  if (!h) co_return;
  (void)co_await send_one(node, *h, brimholt::encode_event(brimholt::TransferHeader::not_found()));
  if (auto path = peer_send_path(*node->sessions, peer)) path->session->close_stream(stream_id);
}

// Takes one packet's frames in order; what the transfer came to.
Step deliver(Pending& p, std::vector<base::Bytes> frames, std::optional<brimholt::BlobError>& error) {
  for (const auto& f : frames) {
    if (!p.total_len) {
      auto header = brimholt::TransferHeader::decode(f.span());
      if (!header) {
        error = brimholt::BlobError::backend("transfer: bad header: " + header.error().text);
        return Step::Failed;
      }
      if (!header->found) {
        error = brimholt::BlobError::not_found("transfer: holder NotFound");
        return Step::Failed;
      }
      if (header->total_len > MAX_TRANSFER_LEN) {
        error = brimholt::BlobError::backend(fmt::format("transfer: total_len {} exceeds cap", header->total_len));
        return Step::Failed;
      }
      p.total_len = header->total_len;
      p.buffer.reserve(header->total_len);
      if (*p.total_len == 0) return Step::Complete;
      continue;
    }
    if (f.size() > *p.total_len - p.buffer.size()) {
      error = brimholt::BlobError::backend("transfer: holder sent more than total_len");
      return Step::Failed;
    }
    p.buffer.insert(p.buffer.end(), f.begin(), f.end());
    if (p.buffer.size() == *p.total_len) return Step::Complete;
  }
  return Step::Incomplete;
}

void reply_to(const std::shared_ptr<Pending>& p, FetchResult result) {
  std::optional<BlobTransferEngine::FetchReply> reply;
  {
    std::lock_guard lk(p->mu);
    reply.swap(p->reply);
  }
  if (reply) (void)reply->send(std::move(result));  // a fetch that gave up is gone
}

}  // namespace

ChunkTransferEngine::ChunkTransferEngine(std::unique_ptr<State> state) : st_(std::move(state)) {}
ChunkTransferEngine::~ChunkTransferEngine() = default;

std::shared_ptr<ChunkTransferEngine> ChunkTransferEngine::create(std::weak_ptr<ZuraNode> node,
                                                                 std::shared_ptr<brimholt::ChunkSource> chunks,
                                                                 ChunkServingLimits limits) {
  auto st = std::make_unique<State>();
  st->node = std::move(node);
  st->chunks = std::move(chunks);
  st->limits = limits;
  return std::make_shared<ChunkTransferEngine>(std::move(st));
}

std::shared_ptr<ChunkTransferEngine> ChunkTransferEngine::install(const std::shared_ptr<ZuraNode>& node,
                                                                  std::shared_ptr<brimholt::ChunkSource> chunks,
                                                                  ChunkServingLimits limits) {
  auto engine = create(node, std::move(chunks), limits);
  node->serve_blob_transfer(engine);
  return engine;
}

void ChunkTransferEngine::register_pending(uint64_t stream_id, uint64_t holder, std::array<uint8_t, 32> hash,
                                           FetchReply reply) {
  auto entry = std::make_shared<Pending>(holder, hash, std::move(reply));
  st_->pending.compute(stream_id, [&](std::optional<std::shared_ptr<Pending>>& v) { v = std::move(entry); });
}

std::optional<uint64_t> ChunkTransferEngine::remove_pending(uint64_t stream_id) {
  return st_->pending.compute(stream_id, [](std::optional<std::shared_ptr<Pending>>& v) -> std::optional<uint64_t> {
    if (!v) return std::nullopt;
    const uint64_t holder = (*v)->holder;
    v.reset();
    return holder;
  });
}

void ChunkTransferEngine::close_receive_stream(uint64_t holder, uint64_t stream_id) {
  auto node = st_->node.lock();
  if (!node) return;
  if (auto path = peer_send_path(*node->sessions, holder)) path->session->close_stream(stream_id);
}

void ChunkTransferEngine::on_data(uint64_t sender, uint64_t stream_id, uint64_t sequence,
                                  std::span<const base::Bytes> events) {
  auto found = st_->pending.get(stream_id);
  if (!found) return;
  const auto& entry = *found;
  if (entry->holder != sender) {
    st_->foreign.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Step step = Step::Incomplete;
  std::optional<brimholt::BlobError> error;
  std::vector<uint8_t> done;
  {
    std::lock_guard lk(entry->mu);
    if (entry->ended) return;
    const uint64_t horizon = entry->next_seq > UINT64_MAX - TRANSFER_REORDER_WINDOW
                                 ? UINT64_MAX
                                 : entry->next_seq + TRANSFER_REORDER_WINDOW;
    if (sequence < entry->next_seq || sequence >= horizon || entry->reorder.contains(sequence)) return;
    entry->reorder.emplace(sequence, std::vector<base::Bytes>(events.begin(), events.end()));
    while (step == Step::Incomplete) {
      auto it = entry->reorder.find(entry->next_seq);
      if (it == entry->reorder.end()) break;
      auto frames = std::move(it->second);
      entry->reorder.erase(it);
      ++entry->next_seq;
      step = deliver(*entry, std::move(frames), error);
    }
    if (step == Step::Incomplete) return;
    entry->ended = true;
    entry->reorder.clear();
    if (step == Step::Complete) done = std::move(entry->buffer);
  }
  if (!st_->take(stream_id, entry)) return;
  if (step == Step::Failed) {
    reply_to(entry, base::fail(std::move(*error)));
  } else {
    const auto got = brimholt::blob_hash(done);
    if (got == entry->hash) reply_to(entry, base::Bytes(std::move(done)));
    else reply_to(entry, base::fail(brimholt::BlobError::hash_mismatch(entry->hash, got)));
  }
  close_receive_stream(entry->holder, stream_id);
}

void ChunkTransferEngine::finish(uint64_t sender, uint64_t stream_id, std::string_view failure) {
  auto found = st_->pending.get(stream_id);
  if (!found) return;
  const auto entry = *found;
  if (entry->holder != sender) {
    st_->foreign.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard lk(entry->mu);
    entry->ended = true;
  }
  if (!st_->take(stream_id, entry)) return;
  reply_to(entry, base::fail(brimholt::BlobError::backend(std::string(failure))));
  close_receive_stream(entry->holder, stream_id);
}

std::optional<rt::Task<void>> ChunkTransferEngine::on_request(uint64_t sender, uint64_t stream_id,
                                                              std::array<uint8_t, 32> hash) {
  auto node = st_->node.lock();
  if (!node) return std::nullopt;
  {
    std::lock_guard lk(st_->serving_mu);
    auto& mine = st_->serving_by_peer[sender];
    if (st_->serving_total >= st_->limits.per_node || mine >= st_->limits.per_peer) {
      if (mine == 0) st_->serving_by_peer.erase(sender);
      st_->refused.fetch_add(1, std::memory_order_relaxed);
      return refuse_request(std::move(node), sender, stream_id);
    }
    ++mine;
    ++st_->serving_total;
  }
  // The slot shares the state, not the engine: a replaced engine's tasks
  // finish on their own.
  std::shared_ptr<State> shared(shared_from_this(), st_.get());
  return serve_chunk(std::move(node), st_->chunks, sender, stream_id, hash, ServingSlot(std::move(shared), sender));
}

size_t ChunkTransferEngine::pending_count() const {
  size_t n = 0;
  st_->pending.for_each([&n](const uint64_t&, const std::shared_ptr<Pending>&) { ++n; });
  return n;
}

size_t ChunkTransferEngine::serving() const {
  std::lock_guard lk(st_->serving_mu);
  return st_->serving_total;
}

uint64_t ChunkTransferEngine::foreign_dropped() const { return st_->foreign.load(std::memory_order_relaxed); }
uint64_t ChunkTransferEngine::refused_over_limit() const { return st_->refused.load(std::memory_order_relaxed); }

// ---- streams ----

rt::Task<void> ZuraNode::close_stream_graceful(uint64_t peer_node_id, uint64_t stream_id) {
  auto self = shared_from_this();
  const auto deadline = base::deadline_after(base::mono_now(), base::Duration::from_secs(30));
  for (;;) {
    auto path = peer_send_path(*self->sessions, peer_node_id);
    if (!path) co_return;
    auto stream = path->session->find_stream(stream_id);
    if (!stream) co_return;
    const bool unacked = stream->with_reliability([](ReliabilityMode& r) { return r.has_pending(); });
    if (!unacked || base::mono_now() >= deadline) {
      path->session->close_stream(stream_id);
      co_return;
    }
    co_await rt::sleep(base::Duration::from_millis(2));
  }
}

}  // namespace zav::zura
