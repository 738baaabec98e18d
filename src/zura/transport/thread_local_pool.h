// The builder pool of one session: a bounded lock-free queue of ready
// builders shared by all threads, in front of which every thread keeps a
// small cache per pool, so the common borrow and return touch no shared
// state. Every builder of a pool shares the session's send counter, so
// packets built on different threads never reuse a nonce.
//
// Per thread: a map from pool id to (weak liveness token, cached builders),
// at most 16 per pool; a reap counter that, every 4096th borrow or return on
// the thread, drops the entries of pools that have gone. Builders move
// between threads only through the shared queue: a borrow refills the cache
// from it in batches of 8, a return to a full cache pushes the surplus back,
// and a builder finding the queue full is destroyed. A borrow never waits.
//
// Safe for concurrent use. A borrowed builder is confined to one thread at a
// time but may be returned on another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zura/transport/detail/bounded_queue.h"
#include "zura/transport/packet_builder.h"

namespace zav::zura {

class ThreadLocalPool;

// A builder on loan; destroying the wrapper gives it back. Move-only; a
// moved-from wrapper holds nothing, and building through it is fatal.
class ThreadLocalPooledBuilder {
 public:
  ThreadLocalPooledBuilder(ThreadLocalPooledBuilder&& o) noexcept = default;
  ThreadLocalPooledBuilder& operator=(ThreadLocalPooledBuilder&& o) noexcept;
  ~ThreadLocalPooledBuilder();

  [[nodiscard]] base::Bytes build(uint64_t stream_id, uint64_t sequence,
                                  std::span<const base::Bytes> events, uint8_t flags);
  [[nodiscard]] base::Bytes build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                              std::span<const base::Bytes> events, uint8_t flags,
                                              uint16_t subprotocol_id);

  // The borrowed builder itself, for builds and buffers beyond the two above.
  [[nodiscard]] PacketBuilder& builder();
  PacketBuilder* operator->() { return &builder(); }
  [[nodiscard]] bool holds_builder() const noexcept { return builder_ != nullptr; }

 private:
  friend class ThreadLocalPool;
  ThreadLocalPooledBuilder(std::shared_ptr<ThreadLocalPool> pool,
                           std::unique_ptr<PacketBuilder> builder) noexcept
      : pool_(std::move(pool)), builder_(std::move(builder)) {}
  void give_back() noexcept;

  std::shared_ptr<ThreadLocalPool> pool_;
  std::unique_ptr<PacketBuilder> builder_;
};

class ThreadLocalPool {
 public:
  static constexpr size_t kRefillBatch = 8;
  static constexpr size_t kThreadCacheCap = 2 * kRefillBatch;
  static constexpr uint32_t kReapMask = 4096 - 1;

  // Fills the shared queue with `size` builders. A size of 0 is fatal.
  [[nodiscard]] static std::shared_ptr<ThreadLocalPool> create(std::span<const uint8_t, 32> tx_key,
                                                               uint64_t session_id, size_t size);
  ~ThreadLocalPool();
  ThreadLocalPool(const ThreadLocalPool&) = delete;
  ThreadLocalPool& operator=(const ThreadLocalPool&) = delete;

  [[nodiscard]] static ThreadLocalPooledBuilder get(const std::shared_ptr<ThreadLocalPool>& pool);
  // The same operation as `get`.
  [[nodiscard]] static ThreadLocalPooledBuilder acquire(
      const std::shared_ptr<ThreadLocalPool>& pool) {
    return get(pool);
  }

  [[nodiscard]] uint64_t pool_id() const noexcept { return pool_id_; }
  [[nodiscard]] uint64_t session_id() const noexcept { return session_id_; }
  [[nodiscard]] size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const SharedCounter& counter() const noexcept { return counter_; }

  // Observers for tests and stats: builders in the shared queue now, and the
  // calling thread's cache for this pool and its number of pool entries.
  [[nodiscard]] size_t shared_len() const noexcept { return shared_.approx_size(); }
  [[nodiscard]] size_t thread_cached() const;
  [[nodiscard]] static size_t thread_pool_entries();

 private:
  friend class ThreadLocalPooledBuilder;
  ThreadLocalPool(std::span<const uint8_t, 32> key, uint64_t session_id, size_t size);
  void prepare(PacketBuilder& b) const;
  void give_back(std::unique_ptr<PacketBuilder> b);

  detail::BoundedQueue<std::unique_ptr<PacketBuilder>> shared_;
  std::array<uint8_t, 32> key_{};
  uint64_t pool_id_;
  uint64_t session_id_;
  uint64_t origin_hash_ = 0;
  size_t capacity_;
  std::shared_ptr<int> alive_;
  SharedCounter counter_;
};

}  // namespace zav::zura
