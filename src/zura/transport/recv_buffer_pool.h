// Receive buffers of one socket: `kMaxDatagram`-byte slots that a receiver
// reads datagrams into and hands on as `base::Bytes` without copying.
//
// A slot is one block holding the buffer and its reference count together;
// when the last `Bytes` viewing it lets go, on whatever thread, the block
// goes back to the pool's free list (a bounded lock-free queue) instead of
// to the allocator, and the next slot taken reuses it. So a receiver in
// steady state allocates nothing per datagram. Blocks beyond the free list's
// capacity are released to the allocator. The pool stays alive until its
// last block has come back.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zura/transport/routed_header.h"

namespace zav::zura {

// One receive buffer. Its bytes are left uninitialised: the OS writes them.
struct RecvSlot {
  RecvSlot() noexcept {}  // NOLINT: deliberately leaves `data` uninitialised
  uint8_t data[kMaxDatagram];
};

class RecvBufferPool {
 public:
  // Keeps at most `free_capacity` idle blocks.
  [[nodiscard]] static std::shared_ptr<RecvBufferPool> create(size_t free_capacity);

  // A slot to receive into: a recycled block when one is idle, a new one
  // otherwise. Never fails short of the allocator throwing.
  [[nodiscard]] std::shared_ptr<RecvSlot> take();

  // Idle blocks now (approximate under concurrent use); for tests and stats.
  [[nodiscard]] size_t idle() const noexcept;
  // Blocks this pool has obtained from the allocator so far.
  [[nodiscard]] uint64_t allocated() const noexcept;

  struct Core;

 private:
  explicit RecvBufferPool(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zav::zura
