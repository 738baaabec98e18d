#include "zura/rpc/credit_wait.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "absl/container/flat_hash_map.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "rt/time.h"
#include "zura/rpc/detail/stream_call.h"

namespace zav::zura {

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kLongestBackoff = std::chrono::milliseconds(50);

template <class T>
bool refused_for_credit(const base::Result<T, bus::AdapterError>& r) {
  return !r && is_credit_refusal(r.error());
}

// The sends to one peer stream that wait for its credit queue at one
// gate, in arrival order: only the first retries as credit comes, so a
// grant is not raced for by every waiter and none is passed over for
// ever. A gate lives while a send holds or waits for it.
struct GateKey {
  const void* node = nullptr;
  uint64_t peer = 0;
  uint64_t stream = 0;
  friend bool operator==(const GateKey&, const GateKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GateKey& k) {
    return H::combine(std::move(h), k.node, k.peer, k.stream);
  }
};

struct CreditGates {
  std::mutex mu;
  absl::flat_hash_map<GateKey, std::shared_ptr<rt::AsyncMutex>> gates;  // under mu
};

CreditGates& credit_gates() {
  static CreditGates* gates = new CreditGates();  // never destroyed: sends may outlive static teardown
  return *gates;
}

// One send's share of its gate; the last share to go removes the gate.
class GateShare {
 public:
  explicit GateShare(const GateKey& key) : key_(key) {
    auto& table = credit_gates();
    std::lock_guard lk(table.mu);
    auto& slot = table.gates[key_];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    gate_ = slot;
  }
  GateShare(const GateShare&) = delete;
  GateShare& operator=(const GateShare&) = delete;
  ~GateShare() {
    auto& table = credit_gates();
    std::lock_guard lk(table.mu);
    auto it = table.gates.find(key_);
    const bool last = it != table.gates.end() && it->second == gate_ && gate_.use_count() == 2;
    gate_.reset();
    if (last) table.gates.erase(it);
  }
  [[nodiscard]] rt::AsyncMutex& mutex() const { return *gate_; }

 private:
  GateKey key_;
  std::shared_ptr<rt::AsyncMutex> gate_;
};

// Calls `attempt` until its result is anything but a credit refusal or
// `limit` has passed. After a refusal the send takes its place at the
// stream's gate; at its turn each try is made with a wait on the node's
// credit notification already prepared, so a grant landing between the
// try and the wait ends the wait at once; the back-off (1 ms doubling to
// 50 ms) only bounds a wait no grant ends, and grows only then. The
// attempt is a plain callable returning the task of one send; it refers
// to the arguments of the enclosing send, whose frame outlives this one's.
template <class Attempt>
auto retry_on_credit(const std::shared_ptr<RpcNodePort>& node, uint64_t peer, uint64_t stream, Attempt attempt,
                     base::Duration limit) -> decltype(attempt()) {
  auto r = co_await attempt();
  if (!refused_for_credit(r)) co_return r;
  const auto wait = std::min<uint64_t>(limit.as_nanos_saturating(), INT64_MAX / 2);
  const base::MonoTime give_up = base::mono_now() + std::chrono::nanoseconds(static_cast<int64_t>(wait));
  const std::shared_ptr<rt::Notify> granted = node->credit_granted();
  // Declared in this order so the lock goes before the share.
  GateShare gate(GateKey{node.get(), peer, stream});
  rt::MutexGuard turn;
  if (auto now = gate.mutex().try_lock()) {
    turn = std::move(*now);
  } else {
    const base::MonoTime now_t = base::mono_now();
    if (now_t >= give_up) co_return r;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(give_up - now_t);
    auto locked = co_await rt::timeout(base::Duration::from_nanos(static_cast<uint64_t>(left.count())),
                                       gate.mutex().lock());
    if (!locked) co_return r;
    turn = std::move(*locked);
  }
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (;;) {
    const base::MonoTime now = base::mono_now();
    if (now >= give_up) co_return r;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(give_up - now);
    const auto d = base::Duration::from_nanos(static_cast<uint64_t>(std::min(backoff, left).count()));
    bool woken = false;
    if (granted) {
      auto next = granted->prepare();
      r = co_await attempt();
      if (!refused_for_credit(r)) co_return r;
      if (base::mono_now() >= give_up) co_return r;
      woken = co_await next.wait_for(d);
    } else {
      co_await rt::sleep(d);
    }
    if (!woken) backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kLongestBackoff);
    if (!granted) {
      r = co_await attempt();
      if (!refused_for_credit(r)) co_return r;
    }
  }
}

}  // namespace

bool is_credit_refusal(const bus::AdapterError& e) {
  constexpr std::string_view kPrefix = "publish: stream ";
  constexpr std::string_view kSuffix = " backpressured";
  const std::string_view t = e.text;
  return e.kind == bus::AdapterErrorKind::Connection && t.size() > kPrefix.size() + kSuffix.size() &&
         t.starts_with(kPrefix) && t.ends_with(kSuffix);
}

base::Duration credit_wait_limit(uint64_t deadline_ns) {
  if (deadline_ns == 0) return kRpcCreditWaitLimit;
  const auto left = base::Duration::from_nanos(detail::remaining_until(deadline_ns));
  return left < kRpcCreditWaitLimit ? left : kRpcCreditWaitLimit;
}

rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer_awaiting_credit(
    std::shared_ptr<RpcNodePort> node, uint64_t peer, uint64_t channel_hash, uint64_t stream_id, base::Bytes frame,
    bool reliable, base::Duration limit) {
  auto r = co_await retry_on_credit(
      node, peer, stream_id,
      [&node, peer, channel_hash, stream_id, &frame, reliable] {
        return node->try_publish_to_peer(peer, channel_hash, stream_id, frame, reliable);
      },
      limit);
  co_return r;
}

rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_awaiting_credit(std::shared_ptr<RpcNodePort> node,
                                                                                uint64_t peer, ChannelId channel,
                                                                                base::Bytes frame,
                                                                                base::Duration limit) {
  auto r = co_await retry_on_credit(
      node, peer, channel.hash(), [&node, peer, &channel, &frame] { return node->publish_to_peer(peer, channel, frame); },
      limit);
  co_return r;
}

rt::Task<base::Result<void, bus::AdapterError>> publish_to_peer_on_stream_awaiting_credit(
    std::shared_ptr<RpcNodePort> node, uint64_t peer, uint64_t route, uint64_t stream_id, base::Bytes frame,
    base::Duration limit) {
  auto r = co_await retry_on_credit(
      node, peer, stream_id,
      [&node, peer, route, stream_id, &frame] {
        return node->publish_to_peer_on_stream(peer, route, stream_id, frame);
      },
      limit);
  co_return r;
}

}  // namespace zav::zura
