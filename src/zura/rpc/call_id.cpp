#include "zura/rpc/call_id.h"

#include <array>
#include <atomic>

#include "base/byte_io.h"
#include "base/random.h"

namespace zav::zura {

namespace {

constexpr size_t kBufferSize = 512;

struct CallIdBuffer {
  std::array<uint8_t, kBufferSize> bytes{};
  size_t pos = kBufferSize;  // empty
};

thread_local CallIdBuffer t_ids;
std::atomic<uint64_t> g_fallback{1};

}  // namespace

uint64_t mint_random_call_id() {
  CallIdBuffer& b = t_ids;
  uint64_t id;
  if (kBufferSize - b.pos >= 8) {
    id = base::load_le<uint64_t>(b.bytes.data() + b.pos);
    b.pos += 8;
  } else if (base::try_random_bytes(b.bytes)) {
    id = base::load_le<uint64_t>(b.bytes.data());
    b.pos = 8;
  } else {
    b.pos = kBufferSize;
    id = g_fallback.fetch_add(1, std::memory_order_relaxed);
  }
  return id == 0 ? 1 : id;
}

}  // namespace zav::zura
