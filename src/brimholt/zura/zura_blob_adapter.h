// ZuraBlobAdapter: the blob store that keeps content on a node's log
// manager. Every chunk, parity shard and tree node is one log named
// "brimholt/blob/" + its hash in hex, holding the bytes as its first record;
// equal content lands in one log whichever blob it belongs to.
//
// Reads never create a log: a chunk this node never stored is NotFound.
// With persistent logs, at most CHUNK_FILE_CACHE_CAPACITY chunk logs stay
// open once their operations are done; the rest are handed back to the
// manager (their records stay on disk). Memory-only chunk logs are the
// store itself and stay registered.
//
// Safe for concurrent use; held by std::shared_ptr. Asynchronous operations
// must be awaited on a runtime while the caller holds the adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "brimholt/adapter.h"
#include "brimholt/cdc.h"
#include "brimholt/chunk_source.h"
#include "brimholt/erasure.h"
#include "brimholt/metrics.h"
#include "brimholt/refcount.h"
#include "brimholt/tree_node.h"
#include "pelox/blob_heat_registry.h"
#include "pelox/replication_config.h"

namespace zav::pelox {
class Pelox;
}

namespace zav::brimholt {

inline constexpr std::string_view CHUNK_CHANNEL_PREFIX = "brimholt/blob/";
inline constexpr size_t CHUNK_FILE_CACHE_CAPACITY = 64;
inline constexpr size_t HASH_OFFLOAD_THRESHOLD_BYTES = 131'072;
inline constexpr uint64_t kBulkFetchCapBytes = 268'435'456;
inline constexpr uint64_t kRangeCapBytes = 1'073'741'824;
inline constexpr size_t kChunkOpsInFlight = 16;
inline constexpr base::Duration kAutoRepairCooldown = base::Duration::from_secs(60);
// Bounds on what one striped store accepts, checked before it reads.
inline constexpr unsigned kMaxStripeShards = 128;
inline constexpr uint64_t kMaxStripedChunkBytes = 16ull << 20;

struct RepairReport {
  uint64_t stripes_walked = 0;
  uint64_t stripes_already_healthy = 0;
  uint64_t stripes_repaired = 0;
  uint64_t chunks_restored = 0;
  uint64_t stripes_unrecoverable = 0;
  uint64_t replicated_stripes_skipped = 0;
  uint64_t replicated_leaves_skipped = 0;
  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

inline constexpr CdcParams PRODUCTION_CDC_PARAMS{1'048'576, 4'194'304, 16'777'216};

// How a streamed tree store cuts its content.
struct ChunkingStrategy {
  enum class Kind : uint8_t { Fixed, Cdc };
  Kind kind = Kind::Fixed;
  uint32_t size = 0;  // Fixed
  CdcParams cdc{};    // Cdc
  static ChunkingStrategy fixed(uint32_t size) { return {Kind::Fixed, size, {}}; }
  static ChunkingStrategy content_defined(CdcParams p) { return {Kind::Cdc, 0, p}; }
};

class TreeBuilder;
struct ClosedStripe;

struct TreeNodeCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t bytes = 0;
  uint64_t entries = 0;
  friend bool operator==(const TreeNodeCacheStats&, const TreeNodeCacheStats&) = default;
};

// Read heat, shared with whoever else reads it (data gravity); the mutex
// serialises every use of the registry.
struct SharedHeat {
  std::mutex mu;
  pelox::BlobHeatRegistry registry;  // under mu
  base::Duration half_life = base::Duration::from_secs(1800);
};

struct ZuraBlobAdapterOptions {
  bool persistent = false;
  std::optional<pelox::ReplicationConfig> chunk_replication{};
  std::optional<uint64_t> chunk_initial_capacity{};
  // A tree-node cache with this byte budget when set.
  std::optional<uint64_t> tree_node_cache_bytes{};
  // Lets range reads write rebuilt chunks back.
  bool auto_repair = false;
  std::shared_ptr<SharedHeat> heat{};
};

class ZuraBlobAdapter final : public BlobAdapter,
                              public ChunkSource,
                              public std::enable_shared_from_this<ZuraBlobAdapter> {
 public:
  [[nodiscard]] static std::shared_ptr<ZuraBlobAdapter> create(std::shared_ptr<pelox::Pelox> pelox,
                                                               std::string adapter_id,
                                                               ZuraBlobAdapterOptions options = {});
  ~ZuraBlobAdapter() override;

  // ---- the blob interface ----
  [[nodiscard]] std::string_view adapter_id() const override;
  Task<BlobResult<void>> store(const BlobRef& ref, base::Bytes data) override;
  Task<BlobResult<base::Bytes>> fetch(const BlobRef& ref) override;
  Task<BlobResult<base::Bytes>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) override;
  Task<BlobResult<bool>> exists(const BlobRef& ref) override;
  Task<BlobResult<BlobByteStreamBox>> fetch_stream(const BlobRef& ref) override;

  // ---- the chunk layer ----
  // Whether the chunk's log holds a record; never creates the log.
  Task<BlobResult<bool>> chunk_exists(BlobHash hash);
  // Stores bytes the caller vouches hash to `hash`: appended to an empty
  // log, or taken as already present when the stored first record has the
  // same length (HashMismatch with a zero hash when it differs).
  Task<BlobResult<void>> store_chunk_prehashed(BlobHash hash, base::Bytes bytes);
  // The write-back of a rebuilt chunk: `bytes` must hash to `hash`. Under
  // the chunk's lock the stored records are checked; when none of them
  // hashes right, the verified copy is appended. True when a good copy is
  // now stored (written or found).
  Task<BlobResult<bool>> store_chunk_verified(BlobHash hash, base::Bytes bytes);
  // The first stored record that hashes to `hash`.
  Task<BlobResult<base::Bytes>> fetch_chunk(BlobHash hash) override;

  // ---- erasure ----
  [[nodiscard]] BlobResult<std::shared_ptr<const RsEncoder>> get_or_build_rs_encoder(uint8_t k, uint8_t m);
  // True at most once per stripe per kAutoRepairCooldown.
  [[nodiscard]] bool auto_repair_cooldown_elapsed(std::span<const ChunkRefV3> stripe);
  // Rebuilds and stores back the missing data chunks of every Reed-Solomon
  // stripe of a tree blob; all zeros for other references.
  Task<BlobResult<RepairReport>> repair_blob(const BlobRef& ref);
  [[nodiscard]] uint64_t stripes_registered() const;
  // Records a Reed-Solomon stripe's members (stripe order) once.
  void register_stripe(std::vector<BlobHash> members, uint8_t k);
  // Stores a closed stripe's parity, registers it, stores its own erasure
  // leaf and the nodes its lift into `builder` closes.
  Task<BlobResult<void>> flush_stripe(ClosedStripe stripe, TreeBuilder& builder, uint64_t& flushed_data_chunks);

  // ---- streamed trees ----
  // Cuts, stores and links the stream's content into a Tree blob, one chunk
  // at a time. Replicated trees take only the cluster-wide chunking; striped
  // ones any valid chunking whose stripes fit an erasure leaf (at most 128
  // shards, chunks of at most 16 MiB), refused before the stream is read.
  Task<BlobResult<BlobRef>> store_stream_tree(BlobByteStreamBox stream, ChunkingStrategy chunking, Encoding encoding);
  // The in-memory form: fixed 4 MiB chunks.
  Task<BlobResult<BlobRef>> store_stream_tree_from_bytes(base::Bytes data, Encoding encoding = Encoding::replicated());

  // ---- observation ----
  [[nodiscard]] const std::shared_ptr<BlobMetrics>& metrics() const;
  [[nodiscard]] const std::shared_ptr<BlobRefcountTable>& refcounts() const;
  [[nodiscard]] std::optional<TreeNodeCacheStats> tree_node_cache_stats() const;
  [[nodiscard]] size_t open_file_cache_len() const;
  [[nodiscard]] const std::shared_ptr<pelox::Pelox>& pelox() const;
  [[nodiscard]] bool persistent() const;

  static Task<BlobHash> blake3_hash_offload_bytes(base::Bytes bytes);

  struct State;
  explicit ZuraBlobAdapter(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> st_;
};

}  // namespace zav::brimholt
