// A stand-in for the mesh node behind RpcNodePort: it records every frame
// handed to it instead of sending, answers the lookups from tables the test
// fills, and lets a test wait (bounded) for frames from any thread.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/rpc/rpc_node_port.h"

namespace zav::zura::rpctest {

enum class SentVia : uint8_t { PeerChannel, PeerStream, Direct, Publish };

struct SentFrame {
  SentVia via{};
  uint64_t peer = 0;        // PeerChannel, PeerStream, Direct
  std::string channel;      // PeerChannel, Publish
  uint64_t route = 0;       // the channel hash (PeerChannel, PeerStream, Direct, Publish)
  uint64_t stream_id = 0;   // PeerStream, Direct
  bool reliable = false;    // Direct
  base::Bytes frame;
};

class RecordingNode final : public RpcNodePort {
 public:
  static constexpr uint64_t kOwnOrigin = 0x0123456789ABCDEF;

  rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer(uint64_t peer, ChannelId channel,
                                                                  base::Bytes frame) override {
    {
      std::lock_guard lock(mu_);
      if (failing_peer_publishes_ > 0) {
        --failing_peer_publishes_;
        co_return base::fail(bus::AdapterError::connection("publish: no session for subscriber 0x29"));
      }
    }
    record({SentVia::PeerChannel, peer, channel.name().to_string(), channel.hash(), 0, false, std::move(frame)});
    co_return base::Result<void, bus::AdapterError>{};
  }
  rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_on_stream(uint64_t peer, uint64_t route,
                                                                            uint64_t stream_id,
                                                                            base::Bytes frame) override {
    record({SentVia::PeerStream, peer, {}, route, stream_id, false, std::move(frame)});
    co_return base::Result<void, bus::AdapterError>{};
  }
  rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer(uint64_t peer, uint64_t channel_hash,
                                                                                   uint64_t stream_id, base::Bytes frame,
                                                                                   bool reliable) override {
    bool failing, session;
    {
      std::lock_guard lock(mu_);
      ++direct_attempts_;
      if (refused_for_credit_ > 0) {
        --refused_for_credit_;
        co_return base::fail(
            bus::AdapterError::connection(fmt::format("publish: stream {:#x} backpressured", stream_id)));
      }
      failing = failing_.contains(peer);
      session = sessions_.contains(peer);
    }
    if (failing) co_return base::fail(bus::AdapterError::connection("send failed: refused"));
    if (!session) co_return DirectSendOutcome::NoSession;
    record({SentVia::Direct, peer, {}, channel_hash, stream_id, reliable, std::move(frame)});
    co_return DirectSendOutcome::Delivered;
  }
  rt::Task<base::Result<void, bus::AdapterError>> publish(ChannelId channel, base::Bytes frame) override {
    record({SentVia::Publish, 0, channel.name().to_string(), channel.hash(), 0, false, std::move(frame)});
    co_return base::Result<void, bus::AdapterError>{};
  }

  std::optional<EntityId> peer_entity(uint64_t node_id) const override {
    std::lock_guard lock(mu_);
    auto it = entities_.find(node_id);
    if (it == entities_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override {
    std::lock_guard lock(mu_);
    auto it = origins_.find(origin);
    if (it == origins_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t identity_origin_hash() const override { return kOwnOrigin; }
  std::shared_ptr<rt::Runtime> runtime() const override {
    std::lock_guard lock(mu_);
    return runtime_.lock();
  }

  // A cancel registry as the node keeps one: a token cancelled before it is
  // registered fires at once when it is.
  std::shared_ptr<rt::Notify> register_cancel_notify(uint64_t token) override {
    std::lock_guard lock(mu_);
    if (token == 0) return std::make_shared<rt::Notify>();
    auto& entry = tokens_[token];
    if (!entry.notify) entry.notify = std::make_shared<rt::Notify>();
    entry.registered = true;
    if (entry.cancelled) entry.notify->notify_one();
    return entry.notify;
  }
  void release_cancel_token(uint64_t token) override {
    std::lock_guard lock(mu_);
    tokens_.erase(token);
  }
  void cancel(uint64_t token) {
    if (token == 0) return;
    std::shared_ptr<rt::Notify> fire;
    {
      std::lock_guard lock(mu_);
      auto& entry = tokens_[token];
      if (entry.cancelled) return;
      entry.cancelled = true;
      fire = entry.notify;
    }
    if (fire) fire->notify_one();
  }
  bool has_token(uint64_t token) const {
    std::lock_guard lock(mu_);
    return tokens_.contains(token);
  }
  size_t token_count() const {
    std::lock_guard lock(mu_);
    return tokens_.size();
  }

  void unregister_rpc_inbound(uint64_t route_key, RpcRegistration registration) override {
    std::lock_guard lock(mu_);
    unregistered.emplace_back(route_key, registration.id);
  }
  void remove_local_service(std::string_view name, RpcRegistration registration) override {
    std::lock_guard lock(mu_);
    removed_services.emplace_back(std::string(name), registration.id);
  }

  // A directly connected peer with the entity `seed` names; returns the
  // entity's origin hash.
  uint64_t add_peer(uint64_t node_id, uint8_t seed, bool session = true) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(seed);
    EntityId id{std::span<const uint8_t, 32>(bytes)};
    std::lock_guard lock(mu_);
    entities_[node_id] = id;
    origins_[id.origin_hash()] = node_id;
    if (session) sessions_.insert(node_id);
    return id.origin_hash();
  }
  void add_origin(uint64_t origin, uint64_t node_id) {
    std::lock_guard lock(mu_);
    origins_[origin] = node_id;
  }
  void add_session(uint64_t node_id) {
    std::lock_guard lock(mu_);
    sessions_.insert(node_id);
  }
  void fail_sends_to(uint64_t node_id) {
    std::lock_guard lock(mu_);
    failing_.insert(node_id);
  }
  // The next `n` frames for a peer's channel fail instead of being sent.
  void fail_next_peer_publishes(int n) {
    std::lock_guard lock(mu_);
    failing_peer_publishes_ = n;
  }
  // The next `n` direct sends are refused for lack of stream credit.
  void refuse_credit_next(int n) {
    std::lock_guard lock(mu_);
    refused_for_credit_ = n;
  }
  int direct_attempts() const {
    std::lock_guard lock(mu_);
    return direct_attempts_;
  }
  void set_runtime(const std::shared_ptr<rt::Runtime>& runtime) {
    std::lock_guard lock(mu_);
    runtime_ = runtime;
  }

  std::vector<SentFrame> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Blocks (a thread outside the runtime) until `n` frames were recorded
  // or 20 s passed; the frames recorded by then.
  std::vector<SentFrame> wait_sent(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
    return sent_;
  }

  std::vector<std::pair<uint64_t, uint64_t>> unregistered;
  std::vector<std::pair<std::string, uint64_t>> removed_services;

 private:
  void record(SentFrame f) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(f));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint64_t, EntityId> entities_;
  std::map<uint64_t, uint64_t> origins_;
  std::set<uint64_t> sessions_;
  std::set<uint64_t> failing_;
  std::weak_ptr<rt::Runtime> runtime_;
  std::vector<SentFrame> sent_;
  struct TokenEntry {
    std::shared_ptr<rt::Notify> notify;
    bool cancelled = false;
    bool registered = false;
  };
  std::map<uint64_t, TokenEntry> tokens_;
  int failing_peer_publishes_ = 0;
  int refused_for_credit_ = 0;
  int direct_attempts_ = 0;
};

// Runs `task` on `runtime` from the test thread, bounded at 20 s.
template <class T>
T run(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  auto bounded = rt::block_on(runtime, rt::timeout(base::Duration::from_secs(20), std::move(task)));
  EXPECT_TRUE(bounded.has_value());
  EXPECT_TRUE(bounded->has_value()) << "timed out";
  if constexpr (!std::is_void_v<T>) return std::move(**bounded);
}

inline std::shared_ptr<rt::Runtime> small_runtime(unsigned threads = 2) {
  return rt::Runtime::create({.name = "rpc-test", .threads = threads});
}

}  // namespace zav::zura::rpctest
