#include "ffi/arena.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace zav::ffi {
namespace {

constexpr size_t kChunkSize = size_t{64} << 10;

// Chunks are linked through their first bytes from one global, so every
// block stays reachable.
struct Chunk {
  Chunk* next;
};

struct Arena {
  std::mutex mu;
  Chunk* chunks = nullptr;  // under mu
  char* cursor = nullptr;   // under mu
  char* end = nullptr;      // under mu
};

Arena& arena() {
  // Never destroyed: handles may be used while static objects are torn down.
  static Arena* a = new Arena();
  return *a;
}

void* fresh_chunk(size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (p == nullptr) base::fatal("out of memory for a C interface handle");
  std::memset(p, 0, size);
  return p;
}

}  // namespace

void* arena_allocate(size_t size, size_t align) noexcept {
  if (align == 0 || (align & (align - 1)) != 0 || align > 4096) base::fatal("arena_allocate: bad alignment");
  if (size == 0) size = 1;
  Arena& a = arena();
  std::lock_guard lk(a.mu);
  auto fits = [&] {
    if (a.cursor == nullptr) return false;
    auto at = (reinterpret_cast<uintptr_t>(a.cursor) + align - 1) & ~(align - 1);
    return at + size <= reinterpret_cast<uintptr_t>(a.end);
  };
  if (!fits()) {
    // A block larger than a chunk gets a chunk of its own.
    size_t want = size + sizeof(Chunk) + align > kChunkSize ? ((size + sizeof(Chunk) + align + 4095) & ~size_t{4095})
                                                            : kChunkSize;
    auto* c = static_cast<Chunk*>(fresh_chunk(want));
    c->next = a.chunks;
    a.chunks = c;
    a.cursor = reinterpret_cast<char*>(c) + sizeof(Chunk);
    a.end = reinterpret_cast<char*>(c) + want;
  }
  auto at = (reinterpret_cast<uintptr_t>(a.cursor) + align - 1) & ~(align - 1);
  a.cursor = reinterpret_cast<char*>(at + size);
  return reinterpret_cast<void*>(at);
}

}  // namespace zav::ffi
