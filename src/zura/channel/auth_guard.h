// Which peers a publishing node has admitted to which channels. The publish
// path asks once per recipient per publication, so most refusals come from
// a 4 KiB bit filter over (node id, channel hash) without a lock or an
// allocation. Behind it, a map keyed by channel hash and the exact set
// keyed by channel name, which alone decides every positive answer: a
// filter collision or two names sharing a 64-bit hash never admit a peer.
//
// Filter bits are only ever set (atomic OR on a byte; plain atomic loads to
// read), so a revoked pair may still pass the filter; a reader racing an
// admission may miss it once. The two maps are never locked together and
// may disagree for a moment; decisions follow the name set.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/sharded_map.h"
#include "base/sharded_set.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"

namespace zav::zura {

// Immutable value type. Form 0 is a peer's node id; form 1 another u64
// identity, compared by form and value alike.
struct AclPrincipal {
  enum class Form : uint8_t { NodeId = 0, Other = 1 };

  Form form = Form::NodeId;
  uint64_t value = 0;

  [[nodiscard]] static constexpr AclPrincipal node(uint64_t node_id) noexcept {
    return {Form::NodeId, node_id};
  }
  friend bool operator==(const AclPrincipal&, const AclPrincipal&) = default;
  template <class H>
  friend H AbslHashValue(H h, const AclPrincipal& p) {
    return H::combine(std::move(h), static_cast<uint8_t>(p.form), p.value);
  }
};

// Safe for concurrent use.
class AuthGuard {
 public:
  static constexpr size_t kFilterBytes = 4096;
  static constexpr uint32_t kFilterPositionMask = kFilterBytes * 8 - 1;
  static_assert(kFilterPositionMask == 0x7fff);

  AuthGuard() = default;
  AuthGuard(const AuthGuard&) = delete;
  AuthGuard& operator=(const AuthGuard&) = delete;

  void allow_channel(uint64_t node_id, const ChannelName& channel);
  // Withdrawing what was never allowed does nothing.
  void revoke_channel(uint64_t node_id, const ChannelName& channel);

  // Exactly: is (principal, channel) admitted.
  [[nodiscard]] bool is_authorized_full(const AclPrincipal& principal,
                                        const ChannelName& channel) const;
  // The per-recipient check of the publish path. Restores a missing hash
  // entry of an admitted pair.
  [[nodiscard]] bool is_authorized(uint64_t node_id, const ChannelId& channel);

  // The two filter positions (0..32767) of a (node id, channel hash) pair:
  // h = XXH3-64 of node id (u64 LE) || hash (u64 LE) || 0x01, then the
  // low 15 bits of h and the 15 bits above them.
  [[nodiscard]] static std::pair<uint32_t, uint32_t> filter_positions(uint64_t node_id,
                                                                      uint64_t hash) noexcept;

 private:
  friend struct AuthGuardTestAccess;

  struct HashKey {
    AclPrincipal principal;
    uint64_t hash = 0;
    friend bool operator==(const HashKey&, const HashKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const HashKey& k) {
      return H::combine(std::move(h), k.principal, k.hash);
    }
  };
  struct NameKey {
    AclPrincipal principal;
    ChannelName name;
  };
  // Looks an admission up without copying the name.
  struct NameView {
    AclPrincipal principal;
    std::string_view name;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(const NameView& k) const noexcept;
    size_t operator()(const NameKey& k) const noexcept {
      return (*this)(NameView{k.principal, k.name.as_str()});
    }
  };
  struct NameEq {
    using is_transparent = void;
    static NameView view(const NameKey& k) noexcept { return {k.principal, k.name.as_str()}; }
    static NameView view(const NameView& k) noexcept { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const NameView x = view(a), y = view(b);
      return x.principal == y.principal && x.name == y.name;
    }
  };

  [[nodiscard]] bool filter_bit(uint32_t pos) const noexcept {
    return (filter_[pos >> 3].load(std::memory_order_relaxed) >> (pos & 7)) & 1;
  }
  void set_filter_bit(uint32_t pos) noexcept {
    filter_[pos >> 3].fetch_or(static_cast<uint8_t>(1u << (pos & 7)), std::memory_order_relaxed);
  }

  std::array<std::atomic<uint8_t>, kFilterBytes> filter_{};
  base::ShardedMap<HashKey, bool> by_hash_;
  base::ShardedSet<NameKey, NameHash, NameEq> by_name_;
};

}  // namespace zav::zura
