// Small helpers that many node test files use: one definition each, so the
// files can also be compiled together.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/secure.h"
#include "rt/task.h"
#include "zura/channel/channel_name.h"

namespace zav::zura::testing {

inline base::SecretBytes<32> filled_key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return base::SecretBytes<32>(k);
}

// A task handle's outcome awaited from a test coroutine.
template <class T>
rt::Task<base::Result<T, rt::JoinError>> join(rt::TaskHandle<T>* h) {
  co_return co_await h->join();
}

inline ChannelName channel(std::string_view s) { return *ChannelName::create(s); }

}  // namespace zav::zura::testing
