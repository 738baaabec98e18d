// Helpers of the traversal tests: capability entries a test plants in a
// node's fold (what an announcement would have put there), and a bare UDP
// socket standing in for a peer's public address.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/folds.h"
#include "zura/node/zura_node.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura::testing {

// Records in `at`'s capability fold that `publisher` announced `tags` and,
// when given, `reflex` as its public address.
inline void plant_capability(const ZuraNode& at, uint64_t publisher, std::vector<std::string> tags,
                             std::optional<base::SocketAddr> reflex, uint64_t generation = 1) {
  CapabilityEnvelope e;
  e.kind = 1;
  e.node_id = publisher;
  e.generation = generation;
  e.timestamp_us = base::wall_now_us();
  e.ttl_secs = 3600;
  e.payload.tags = std::move(tags);
  e.payload.reflex_addr = reflex;
  e.signature.assign(64, 0);
  ASSERT_TRUE(at.folds->capability_fold->apply(std::move(e)));
}

inline rt::Task<base::Result<std::shared_ptr<ZavSocket>, std::error_code>> bind_raw(base::SocketAddr at) {
  co_return co_await ZavSocket::with_config(at, 1 << 16, 1 << 16);
}

// The next datagram on `socket`, or nothing within `limit`.
inline rt::Task<std::optional<Datagram>> recv_within(std::shared_ptr<ZavSocket> socket, base::Duration limit) {
  auto got = co_await rt::timeout(limit, socket->recv_from());
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

inline rt::Task<void> send_raw(std::shared_ptr<ZavSocket> socket, std::vector<uint8_t> bytes, base::SocketAddr to) {
  auto r = co_await socket->send_to(bytes, to);
  EXPECT_TRUE(r.has_value());
}

}  // namespace zav::zura::testing
