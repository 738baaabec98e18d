#include "zura/transport/recv_buffer_pool.h"

#include <atomic>
#include <new>

#include "base/cache_padded.h"
#include "zura/transport/detail/bounded_queue.h"

namespace zav::zura {

// Blocks are all of one size, large enough for a slot and the reference
// count `allocate_shared` places beside it; a request of any other size
// (none is expected) goes to the allocator unpooled.
struct RecvBufferPool::Core {
  static constexpr size_t kBlockBytes = sizeof(RecvSlot) + 128;

  explicit Core(size_t capacity) : free(capacity == 0 ? 1 : capacity) {}
  ~Core() {
    while (auto b = free.try_pop()) ::operator delete(*b);
  }

  void* get(size_t bytes) {
    if (bytes > kBlockBytes) return ::operator new(bytes);
    if (auto b = free.try_pop()) return *b;
    made.value.fetch_add(1, std::memory_order_relaxed);
    return ::operator new(kBlockBytes);
  }
  void put(void* p, size_t bytes) noexcept {
    if (bytes > kBlockBytes) {
      ::operator delete(p);
      return;
    }
    if (free.try_push(p)) ::operator delete(p);  // the free list is full
  }

  detail::BoundedQueue<void*> free;
  base::CachePadded<std::atomic<uint64_t>> made{0};
};

namespace {

// The allocator `allocate_shared` builds each slot's block with. Its copy
// inside the block keeps the pool's core alive until the block is back.
template <class T>
struct SlotAllocator {
  using value_type = T;
  std::shared_ptr<RecvBufferPool::Core> core;

  explicit SlotAllocator(std::shared_ptr<RecvBufferPool::Core> c) noexcept : core(std::move(c)) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) noexcept : core(o.core) {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) { return static_cast<T*>(core->get(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { core->put(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const SlotAllocator<U>& o) const noexcept {
    return core == o.core;
  }
};

}  // namespace

std::shared_ptr<RecvBufferPool> RecvBufferPool::create(size_t free_capacity) {
  return std::shared_ptr<RecvBufferPool>(new RecvBufferPool(std::make_shared<Core>(free_capacity)));
}

std::shared_ptr<RecvSlot> RecvBufferPool::take() {
  return std::allocate_shared<RecvSlot>(SlotAllocator<RecvSlot>(core_));
}

size_t RecvBufferPool::idle() const noexcept { return core_->free.approx_size(); }

uint64_t RecvBufferPool::allocated() const noexcept { return core_->made.value.load(std::memory_order_relaxed); }

}  // namespace zav::zura
