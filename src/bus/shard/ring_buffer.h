// RingBuffer<T>: a bounded FIFO of power-of-two capacity that holds at most
// capacity - 1 items. Positions are 64-bit counts that never wrap in
// practice; the item at position p lives in cell p & mask.
//
// Not thread-safe: the owning shard's lock guards it. The cells come from an
// anonymous mapping that is not touched until a cell is first written, so a
// large ring commits memory only as it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "base/cache_padded.h"
#include "base/error.h"

namespace zav::bus {

namespace detail {
// Zero-filled, lazily committed storage; aborts when the mapping fails.
void* map_cells(size_t bytes);
void unmap_cells(void* p, size_t bytes) noexcept;
}  // namespace detail

template <class T>
class RingBuffer {
 public:
  // Capacity below 2 or not a power of two is a caller's bug: the bus
  // configuration refuses both long before.
  explicit RingBuffer(uint64_t capacity) : capacity_(capacity), mask_(capacity - 1) {
    if (capacity < 2) base::fatal("capacity must be at least 2");
    if ((capacity & (capacity - 1)) != 0) base::fatal("capacity must be a power of 2");
    cells_ = static_cast<T*>(detail::map_cells(bytes()));
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    while (head_.value != tail_.value) cells_[head_.value++ & mask_].~T();
    detail::unmap_cells(cells_, bytes());
  }

  [[nodiscard]] uint64_t capacity() const { return capacity_; }
  [[nodiscard]] uint64_t len() const { return tail_.value - head_.value; }
  [[nodiscard]] bool empty() const { return head_.value == tail_.value; }
  [[nodiscard]] bool full() const { return len() >= capacity_ - 1; }
  [[nodiscard]] uint64_t head() const { return head_.value; }
  [[nodiscard]] uint64_t tail() const { return tail_.value; }

  // Precondition: !full(). With a consumer keeping the ring short, the tail
  // walks through cells last touched long ago; the cell a few pushes ahead
  // is fetched now, so that the write under the owner's lock does not wait
  // for memory when the lock is released.
  template <class... A>
  void push(A&&... args) {
    __builtin_prefetch(&cells_[(tail_.value + kPrefetchAhead) & mask_], 1);
    new (&cells_[tail_.value & mask_]) T(std::forward<A>(args)...);
    ++tail_.value;
  }
  // Precondition: !empty(). Releases the oldest item.
  void drop_front() { cells_[head_.value++ & mask_].~T(); }
  // Moves up to `max` of the oldest items, in order, to the end of `out`.
  size_t pop_into(std::vector<T>& out, size_t max) {
    uint64_t n = len();
    size_t k = n < max ? static_cast<size_t>(n) : max;
    out.reserve(out.size() + k);
    for (size_t i = 0; i < k; ++i) {
      T& cell = cells_[head_.value++ & mask_];
      out.push_back(std::move(cell));
      cell.~T();
    }
    return k;
  }

 private:
  static constexpr uint64_t kPrefetchAhead = 16;

  size_t bytes() const {
    if (capacity_ > SIZE_MAX / sizeof(T)) base::fatal("ring buffer: capacity too large to map");
    return static_cast<size_t>(capacity_) * sizeof(T);
  }

  base::CachePadded<uint64_t> tail_;  // write position: items ever written
  base::CachePadded<uint64_t> head_;  // read position: items ever removed
  uint64_t capacity_;
  uint64_t mask_;
  T* cells_ = nullptr;
};

}  // namespace zav::bus
