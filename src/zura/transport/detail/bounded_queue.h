// A bounded lock-free multi-producer multi-consumer FIFO of move-only values
// (one sequence number per cell, as in the classic array-based design).
//
// Invariants: cell i holds a value exactly when its sequence equals the
// enqueue position that filled it + 1; producers and consumers claim
// positions with a compare-and-swap on their own index, each on its own
// cache line. Capacity need not be a power of two: positions map to cells by
// remainder and are 64-bit, so they never wrap in practice.
//
// Safe for concurrent use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/cache_padded.h"

namespace zav::zura::detail {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  [[nodiscard]] size_t capacity() const noexcept { return capacity_; }

  // Hands `v` back when the queue is full.
  [[nodiscard]] std::optional<T> try_push(T v) {
    size_t pos = enq_->load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (enq_->compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(v);
          c.seq.store(pos + 1, std::memory_order_release);
          return std::nullopt;
        }
      } else if (diff < 0) {
        return std::optional<T>(std::move(v));
      } else {
        pos = enq_->load(std::memory_order_relaxed);
      }
    }
  }

  [[nodiscard]] std::optional<T> try_pop() {
    size_t pos = deq_->load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % capacity_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (deq_->compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::optional<T> out(std::move(c.value));
          c.value = T{};
          c.seq.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = deq_->load(std::memory_order_relaxed);
      }
    }
  }

  // A snapshot that may be stale by the time it is used.
  [[nodiscard]] size_t approx_size() const noexcept {
    size_t e = enq_->load(std::memory_order_relaxed);
    size_t d = deq_->load(std::memory_order_relaxed);
    return e > d ? std::min(e - d, capacity_) : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };

  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  base::CachePadded<std::atomic<size_t>> enq_{0};
  base::CachePadded<std::atomic<size_t>> deq_{0};
};

}  // namespace zav::zura::detail
