#include "bus/shard/ring_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zav::bus::detail {

void* map_cells(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    base::fatal("ring buffer: cannot map " + std::to_string(bytes) + " bytes: " + std::strerror(errno));
  return p;
}

void unmap_cells(void* p, size_t bytes) noexcept { ::munmap(p, bytes); }

}  // namespace zav::bus::detail
