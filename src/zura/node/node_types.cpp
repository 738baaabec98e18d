#include "zura/node/node_types.h"

#include "base/xxh3.h"
#include "rt/notify.h"

namespace zav::zura {

size_t SocketAddrHash::operator()(const base::SocketAddr& a) const noexcept {
  uint8_t key[16 + 2 + 1 + 4];
  std::memcpy(key, a.ip.data(), 16);
  key[16] = static_cast<uint8_t>(a.port);
  key[17] = static_cast<uint8_t>(a.port >> 8);
  key[18] = static_cast<uint8_t>(a.family);
  std::memcpy(key + 19, &a.scope_id, 4);
  return static_cast<size_t>(base::xxh3_64(std::span<const uint8_t>(key, sizeof key)));
}

void ShutdownSignal::raise() const {
  flag->store(true, std::memory_order_seq_cst);
  notify->notify_waiters();
}

ShutdownSignal make_shutdown_signal() {
  return ShutdownSignal{make_flag(), std::make_shared<rt::Notify>()};
}

}  // namespace zav::zura
