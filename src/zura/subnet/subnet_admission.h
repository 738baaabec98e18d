// Per-peer subnet admission state and the gateway's channel export table.
// Nothing here verifies anything: the admission exchange that fills these
// stores lives elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/sharded_map.h"
#include "zura/subnet/gateway_context.h"
#include "zura/subnet/subnet_id.h"

namespace zav::zura {

class ChannelConfigRegistry;

// Pending admission challenges by peer node id. Safe for concurrent use.
class SubnetChallengeStore {
 public:
  SubnetChallengeStore() = default;
  void put(uint64_t peer, std::vector<uint8_t> challenge) {
    challenges_.insert_or_assign(peer, std::move(challenge));
  }
  [[nodiscard]] std::optional<std::vector<uint8_t>> get(uint64_t peer) const {
    return challenges_.get(peer);
  }
  // Absent peers are ignored.
  void forget_peer(uint64_t peer) { (void)challenges_.remove(peer); }
  [[nodiscard]] size_t size() const { return challenges_.size(); }

 private:
  base::ShardedMap<uint64_t, std::vector<uint8_t>> challenges_;
};

// Verified subnet membership by peer node id, each bound to the session it
// was verified on. Safe for concurrent use.
class SubnetContextStore {
 public:
  SubnetContextStore() = default;
  void insert(uint64_t peer, const VerifiedSubnetContext& context) {
    contexts_.insert_or_assign(peer, context);
  }
  // Only a context verified on `session_id`: one from an earlier session of
  // the same peer is never returned.
  [[nodiscard]] std::optional<VerifiedSubnetContext> get_for_session(uint64_t peer,
                                                                     uint64_t session_id) const;
  std::optional<VerifiedSubnetContext> remove(uint64_t peer) { return contexts_.remove(peer); }
  // f(peer, context) under each shard's read lock in turn; f must not call
  // back into the store.
  template <class F>
  void for_each(F&& f) const {
    contexts_.for_each(std::forward<F>(f));
  }
  [[nodiscard]] size_t size() const { return contexts_.size(); }

 private:
  base::ShardedMap<uint64_t, VerifiedSubnetContext> contexts_;
};

// A gateway's channel export table: for an "exported" channel, the subnets
// it reaches. Rebuilt, empty, whenever the node's channel configurations
// are set. Safe for concurrent use.
class SubnetGateway {
 public:
  SubnetGateway(SubnetId own_subnet, std::shared_ptr<const ChannelConfigRegistry> registry)
      : registry_(std::move(registry)), own_subnet_(own_subnet) {}

  [[nodiscard]] std::optional<std::vector<SubnetId>> export_targets(uint64_t channel_hash) const {
    return exports_.get(channel_hash);
  }
  void set_export_targets(uint64_t channel_hash, std::vector<SubnetId> targets) {
    exports_.insert_or_assign(channel_hash, std::move(targets));
  }
  [[nodiscard]] SubnetId own_subnet() const noexcept { return own_subnet_; }
  [[nodiscard]] const std::shared_ptr<const ChannelConfigRegistry>& registry() const noexcept {
    return registry_;
  }

  // Visibility decisions taken while this gateway existed.
  void count_visibility(bool allowed) noexcept {
    (allowed ? visibility_allowed_ : visibility_denied_).fetch_add(1, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t visibility_allowed() const noexcept {
    return visibility_allowed_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t visibility_denied() const noexcept {
    return visibility_denied_.load(std::memory_order_relaxed);
  }

 private:
  base::ShardedMap<uint64_t, std::vector<SubnetId>> exports_;
  std::shared_ptr<const ChannelConfigRegistry> registry_;
  std::atomic<uint64_t> visibility_allowed_{0};
  std::atomic<uint64_t> visibility_denied_{0};
  SubnetId own_subnet_;
};

}  // namespace zav::zura
