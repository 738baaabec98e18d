// ChunkTransferEngine: the node's side of chunk transfers. As holder it
// serves requests from a chunk store, one task per request, at most 64 at
// once and 8 per peer (requests beyond are answered NotFound); as requester
// it reassembles the chunks it asked for, accepting packets and resets only
// from the holder it asked, and hands out a chunk only when its BLAKE3 hash
// is the one requested.
//
// Safe for concurrent use; held by std::shared_ptr by the node's slot and by
// every fetch and serving task. Holds the node weakly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "zura/node/extension_slots.h"

namespace zav::brimholt {
class ChunkSource;
}

namespace zav::zura {

class ZuraNode;

inline constexpr size_t TRANSFER_FRAME_BYTES = 8000;
inline constexpr uint64_t MAX_TRANSFER_LEN = 16'777'216;
inline constexpr uint64_t TRANSFER_REORDER_WINDOW = 1024;

inline constexpr size_t kServingPerNode = 64;
// A requester that keeps at most this many fetches in flight towards one
// holder is never refused for load.
inline constexpr size_t kServingPerPeer = 8;

struct ChunkServingLimits {
  size_t per_node = kServingPerNode;
  size_t per_peer = kServingPerPeer;
};

class ChunkTransferEngine final : public BlobTransferEngine,
                                  public std::enable_shared_from_this<ChunkTransferEngine> {
 public:
  [[nodiscard]] static std::shared_ptr<ChunkTransferEngine> create(std::weak_ptr<ZuraNode> node,
                                                                   std::shared_ptr<brimholt::ChunkSource> chunks,
                                                                   ChunkServingLimits limits = {});
  // Builds an engine serving `chunks` and installs it on `node`.
  static std::shared_ptr<ChunkTransferEngine> install(const std::shared_ptr<ZuraNode>& node,
                                                      std::shared_ptr<brimholt::ChunkSource> chunks,
                                                      ChunkServingLimits limits = {});
  ~ChunkTransferEngine() override;

  void on_data(uint64_t sender, uint64_t stream_id, uint64_t sequence, std::span<const base::Bytes> events) override;
  void finish(uint64_t sender, uint64_t stream_id, std::string_view failure) override;
  [[nodiscard]] std::optional<rt::Task<void>> on_request(uint64_t sender, uint64_t stream_id,
                                                         std::array<uint8_t, 32> hash) override;
  void register_pending(uint64_t stream_id, uint64_t holder, std::array<uint8_t, 32> hash, FetchReply reply) override;
  std::optional<uint64_t> remove_pending(uint64_t stream_id) override;
  void close_receive_stream(uint64_t holder, uint64_t stream_id) override;

  // Transfers being received.
  [[nodiscard]] size_t pending_count() const;
  // Requests being served.
  [[nodiscard]] size_t serving() const;
  // Packets and resets dropped because they came from another peer than
  // the transfer's holder.
  [[nodiscard]] uint64_t foreign_dropped() const;
  // Requests answered NotFound because the serving limits were reached.
  [[nodiscard]] uint64_t refused_over_limit() const;

  struct State;
  explicit ChunkTransferEngine(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> st_;
};

}  // namespace zav::zura
