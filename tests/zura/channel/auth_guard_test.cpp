#include <gtest/gtest.h>

#include <thread>

#include "base/byte_io.h"
#include "base/xxh3.h"
#include "zura/channel/auth_guard.h"

namespace zav::zura {

// Reaches into the guard for what no caller may do: read filter bytes and
// drop a hash entry, as a racing allow and revoke can leave it.
struct AuthGuardTestAccess {
  static uint8_t filter_byte(const AuthGuard& g, size_t i) {
    return g.filter_[i].load(std::memory_order_relaxed);
  }
  static bool filter_has(const AuthGuard& g, uint64_t node, uint64_t hash) {
    auto [p1, p2] = AuthGuard::filter_positions(node, hash);
    return g.filter_bit(p1) && g.filter_bit(p2);
  }
  static size_t hash_entries(const AuthGuard& g) { return g.by_hash_.size(); }
  static size_t name_entries(const AuthGuard& g) { return g.by_name_.size(); }
  static void drop_hash_entry(AuthGuard& g, uint64_t node, uint64_t hash) {
    g.by_hash_.remove(AuthGuard::HashKey{AclPrincipal::node(node), hash});
  }
  static void drop_name_entry(AuthGuard& g, uint64_t node, std::string_view name) {
    g.by_name_.remove(AuthGuard::NameView{AclPrincipal::node(node), name});
  }
};

namespace {

using T = AuthGuardTestAccess;

ChannelName name(std::string_view s) { return *ChannelName::create(s); }
ChannelId id(std::string_view s) { return ChannelId(name(s)); }

TEST(AuthGuard, FilterPositionsAreTwo15BitSlicesOfXxh3) {
  const uint64_t node = 0x0123456789abcdef, hash = id("chat").hash();
  uint8_t in[17];
  base::store_le(in, node);
  base::store_le(in + 8, hash);
  in[16] = 0x01;
  const uint64_t h = base::xxh3_64(std::span<const uint8_t>(in, 17));
  const auto [p1, p2] = AuthGuard::filter_positions(node, hash);
  EXPECT_EQ(p1, h & 0x7fff);
  EXPECT_EQ(p2, (h >> 15) & 0x7fff);

  AuthGuard g;
  g.allow_channel(node, name("chat"));
  for (uint32_t p : {p1, p2}) EXPECT_TRUE(T::filter_byte(g, p >> 3) & (1u << (p & 7))) << p;
  size_t set = 0;
  for (size_t i = 0; i < AuthGuard::kFilterBytes; ++i) set += std::popcount(T::filter_byte(g, i));
  EXPECT_EQ(set, p1 == p2 ? 1u : 2u);
}

TEST(AuthGuard, AdmissionsAndRevocations) {
  AuthGuard g;
  for (uint64_t n = 0; n < 64; ++n) EXPECT_FALSE(g.is_authorized(n, id("a")));

  g.allow_channel(7, name("a"));
  EXPECT_TRUE(g.is_authorized_full(AclPrincipal::node(7), name("a")));
  EXPECT_FALSE(g.is_authorized_full(AclPrincipal::node(8), name("a")));
  EXPECT_FALSE(g.is_authorized_full(AclPrincipal::node(7), name("b")));
  EXPECT_FALSE(g.is_authorized_full({AclPrincipal::Form::Other, 7}, name("a")));
  EXPECT_TRUE(g.is_authorized(7, id("a")));
  EXPECT_FALSE(g.is_authorized(8, id("a")));
  EXPECT_FALSE(g.is_authorized(7, id("b")));

  g.allow_channel(7, name("a"));
  EXPECT_EQ(T::hash_entries(g), 1u);
  EXPECT_EQ(T::name_entries(g), 1u);

  g.revoke_channel(7, name("a"));
  EXPECT_TRUE(T::filter_has(g, 7, id("a").hash()));
  EXPECT_FALSE(g.is_authorized(7, id("a")));
  EXPECT_EQ(T::hash_entries(g), 0u);
  g.revoke_channel(9, name("never"));
}

TEST(AuthGuard, TheNameSetDecidesEveryYes) {
  AuthGuard g;
  g.allow_channel(7, name("a"));
  // A hash entry lost while the name stays: the answer is still yes, and
  // the entry comes back.
  T::drop_hash_entry(g, 7, id("a").hash());
  EXPECT_EQ(T::hash_entries(g), 0u);
  EXPECT_TRUE(g.is_authorized(7, id("a")));
  EXPECT_EQ(T::hash_entries(g), 1u);
  // Filter bits and a hash entry without the name: no.
  g.allow_channel(7, name("b"));
  T::drop_name_entry(g, 7, "b");
  EXPECT_FALSE(g.is_authorized(7, id("b")));
  EXPECT_FALSE(g.is_authorized_full(AclPrincipal::node(7), name("b")));
}

// Allows, revokes and lookups racing on a few pairs; run under
// ThreadSanitizer. Pairs that were never allowed are never authorized.
TEST(AuthGuard, ConcurrentUse) {
  AuthGuard g;
  const ChannelId channels[] = {id("a"), id("b"), id("c")};
  std::atomic<bool> stray{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& ch = channels[static_cast<size_t>(i) % 3];
        const uint64_t node = static_cast<uint64_t>(i % 5);
        if (t == 0) g.allow_channel(node, ch.name());
        else if (t == 1 && i % 3 == 0) g.revoke_channel(node, ch.name());
        else (void)g.is_authorized(node, ch);
        if (g.is_authorized(100 + node, ch)) stray = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(stray.load());
  g.allow_channel(4, channels[0].name());
  EXPECT_TRUE(g.is_authorized(4, channels[0]));
}

}  // namespace
}  // namespace zav::zura
