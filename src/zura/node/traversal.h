// NodeTraversal: NAT traversal and rendezvous state: the fixed rendezvous
// settings, the waiters of reflex probes, punch introductions, punch acks
// and keepalives, the budgets, the node's NAT class and reflexive address,
// the traversal counters, the NAT classification state and the upgrade
// loop's per-peer records. Below it, the receive-path entries of the
// traversal subprotocols (0x0D00 reflex, 0x0D01 rendezvous).
//
// Safe for concurrent use. Writers of `nat_class`, `reflex_addr` and
// `reflex_override_active` hold `reflex_override_lock` for the whole
// update, so the three change together; readers take no lock. Lock order:
// `reflex_override_lock`, then one `upgrade_cache` shard at a time, then
// the announcement rate lock (`announce_rate_mu`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/slot.h"
#include "base/socket_addr.h"
#include "rt/oneshot.h"
#include "zura/node/node_types.h"
#include "zura/transport/traversal_msg.h"

namespace zav::zura {

struct TraversalStats;
struct DispatchCtx;
class ZavSession;

// Fixed when the node is built; not settings.
struct RendezvousSettings {
  base::Duration reflex_probe_timeout = base::Duration::from_secs(3);
  base::Duration reclassify_timeout = base::Duration::from_secs(5);
  base::Duration punch_lead = base::Duration::from_millis(500);
  base::Duration punch_timeout = base::Duration::from_secs(5);
  base::Duration pair_record_lifetime = base::Duration::from_secs(1800);
  base::Duration rendezvous_window = base::Duration::from_secs(10);
  uint64_t max_unsolicited_in_flight = 8;
  uint32_t punch_requests_per_window = 4;
  uint32_t unsolicited_intros_per_window = 4;
  friend bool operator==(const RendezvousSettings&, const RendezvousSettings&) = default;
};

// `NatClass` is one byte on the node and in announcements; a stored value
// of 4 or more reads as Unknown.
enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
[[nodiscard]] constexpr NatClass nat_class_from_byte(uint8_t b) noexcept {
  return b <= 3 ? static_cast<NatClass>(b) : NatClass::Unknown;
}
// "unknown", "open", "cone", "symmetric".
[[nodiscard]] std::string_view nat_class_text(NatClass c) noexcept;
// "nat:" followed by the text form.
[[nodiscard]] std::string_view nat_class_tag(NatClass c) noexcept;
// The class a tag names: only the four exact tags are class tags.
[[nodiscard]] std::optional<NatClass> nat_class_of_tag(std::string_view tag) noexcept;

// One successful reflex probe: the peer and the address it saw.
struct ReflexObservation {
  uint64_t peer = 0;
  base::SocketAddr addr;
  friend bool operator==(const ReflexObservation&, const ReflexObservation&) = default;
};
// The class observations show for a socket bound at `bound`: Unknown below
// two; Open when one equals the bound address; else Cone when all share the
// first one's port (IPs not compared); else Symmetric. For a socket bound
// to an unspecified IP, an observation shows it open when it has the bound
// port and one of `local_ips` (the host's interface addresses) as its IP:
// behind a NAT that keeps ports, the port alone would match too. Without
// any local address known, the port alone decides.
[[nodiscard]] NatClass classify_nat(const base::SocketAddr& bound, std::span<const ReflexObservation> observations,
                                    std::span<const base::SocketAddr> local_ips = {});
// The addresses of the host's interfaces (ports 0); empty when the system
// does not say.
[[nodiscard]] std::vector<base::SocketAddr> local_interface_ips();
// Same family and IP; ports, flow info and scope not compared.
[[nodiscard]] bool same_host(const base::SocketAddr& a, const base::SocketAddr& b) noexcept;

// What the receive path hands a waiting punch request: the introduction,
// or the coordinator's refusal reason (a byte outside 1..4 arrives as 255,
// whose text is "unspecified").
struct PunchIntroduceOutcome {
  std::variant<PunchIntroduce, uint8_t> outcome;
};
inline constexpr uint8_t kUnspecifiedRejectReason = 255;

// The decoded 14-byte punch keepalive datagram.
struct Keepalive {
  uint64_t sender_node_id = 0;
  uint32_t reserved = 0;
  friend bool operator==(const Keepalive&, const Keepalive&) = default;
};

template <class T>
using SharedOneshot = std::shared_ptr<rt::OneshotSender<T>>;

// Keyed by the probed peer's node id; at most one probe per peer.
struct ReflexWaiter {
  uint64_t probe_id = 0;
  SharedOneshot<base::SocketAddr> reply;
};
// Keyed by the peer to punch to; filled by the requester's punch request.
struct PunchIntroduceWaiter {
  uint64_t request_id = 0;
  uint64_t coordinator = 0;
  uint32_t nonce = 0;
  SharedOneshot<PunchIntroduceOutcome> reply;
};
// Keyed by the peer whose acknowledgement the requester waits for.
struct PunchAckWaiter {
  uint64_t request_id = 0;
  uint64_t coordinator = 0;
  SharedOneshot<PunchAck> reply;
};
// Keyed by the address a punch fires at.
struct KeepaliveWaiter {
  uint64_t expected_node_id = 0;
  SharedOneshot<Keepalive> reply;
};

struct BudgetWindow {
  uint32_t count = 0;
  base::MonoTime window_start{};
};

// Per-node rate budgets of the rendezvous role: punch requests charged per
// requester, unsolicited introductions per coordinator, acknowledgements
// forwarded per acknowledging node, and the count of unsolicited punches
// running. Entries are created on first charge and never removed. Safe for
// concurrent use.
struct RendezvousBudgets {
  NodeIdMap<BudgetWindow> request_budgets;
  NodeIdMap<BudgetWindow> introduce_budgets;
  NodeIdMap<BudgetWindow> ack_budgets;
  std::atomic<uint64_t> unsolicited_in_flight{0};

  // A fixed window per key, opened by the first charge after the previous
  // one ran out: at most `limit` admissions per key in any window. A limit
  // of 0 admits without recording. Reads the process monotonic clock.
  [[nodiscard]] static bool charge(NodeIdMap<BudgetWindow>& map, uint64_t key, base::Duration window,
                                   uint32_t limit);
};

// The permit of one unsolicited punch: while it holds the budgets it counts
// one punch in `unsolicited_in_flight`, given back when it is dropped.
// Move-only.
class TrainSlot {
 public:
  TrainSlot() = default;  // counts nothing
  explicit TrainSlot(std::shared_ptr<RendezvousBudgets> budgets) : budgets_(std::move(budgets)) {}
  TrainSlot(TrainSlot&& o) noexcept : budgets_(std::move(o.budgets_)) {}
  TrainSlot& operator=(TrainSlot&& o) noexcept;
  TrainSlot(const TrainSlot&) = delete;
  TrainSlot& operator=(const TrainSlot&) = delete;
  ~TrainSlot() { release(); }

  [[nodiscard]] bool counts() const noexcept { return budgets_ != nullptr; }

 private:
  void release() noexcept;
  std::shared_ptr<RendezvousBudgets> budgets_;
};

struct NatState {
  uint32_t class_code = 0xFFFF'FFFF;  // none
  uint64_t epoch = 0;
  bool in_progress = false;
};

// The upgrade loop's record of one peer; a missing entry reads as fresh.
struct UpgradeCacheEntry {
  base::MonoTime next_attempt{};
  uint32_t failures = 0;
  bool done = false;
  bool in_flight = false;
};

struct NodeTraversal {
  RendezvousSettings rendezvous_settings;
  NodeIdMap<ReflexWaiter> reflex_waiters;
  NodeIdMap<PunchIntroduceWaiter> punch_introduce_waiters;
  NodeIdMap<PunchAckWaiter> punch_ack_waiters;
  AddrMap<KeepaliveWaiter> keepalive_waiters;
  std::shared_ptr<RendezvousBudgets> rendezvous_budgets = std::make_shared<RendezvousBudgets>();
  std::shared_ptr<TraversalStats> traversal_stats;

  // ---- NAT classification and reflex probes ----
  std::atomic<uint8_t> nat_class{0};
  base::Slot<const base::SocketAddr> reflex_addr;
  std::atomic<bool> reflex_override_active{false};
  std::mutex reflex_override_lock;
  std::atomic<bool> reclassify_in_flight{false};
  // Probe ids, and the request ids of punch requests and acknowledgements.
  std::atomic<uint64_t> reflex_probe_seq{0};
  std::mutex nat_state_mu;
  NatState nat_state;  // under nat_state_mu
  // ---- end NAT classification ----

  // ---- rendezvous connect and punches ----
  std::atomic<uint32_t> punch_nonce_seq{0};
  // ---- end rendezvous connect ----

  // ---- upgrade bookkeeping ----
  NodeIdMap<UpgradeCacheEntry> upgrade_cache;
  // ---- end upgrade bookkeeping ----
};

// ---- receive path: entries owned by the classification and coordinator side ----

// The events of one authenticated 0x0D00 packet from `sender`: an empty
// event is a probe, answered with the address the peer table holds for the
// sender; a 19-byte event completes this node's probe of the sender.
void handle_reflex_frame(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events);
// The events of one authenticated 0x0D01 packet from `sender`, each decoded
// as a rendezvous message and routed to its handler; malformed ones ignored.
void handle_rendezvous_frame(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events);
void handle_rendezvous_event(DispatchCtx& ctx, uint64_t sender, std::span<const uint8_t> event);

// The coordinator role for one punch request from `sender`. Never waits:
// replies and introductions leave from detached tasks.
void handle_punch_request(DispatchCtx& ctx, uint64_t sender, const PunchRequest& request);
// Relays an acknowledgement from `sender` addressed to another node, within
// the acknowledging node's budget.
void forward_punch_ack(DispatchCtx& ctx, uint64_t sender, const PunchAck& ack);
// Whether this node acts on an introduction from `sender` that nothing here
// asked for; the slot is handed to the punch, which holds it until it ends.
[[nodiscard]] std::optional<TrainSlot> unsolicited_introduce_permitted(const PunchIntroduce& introduction,
                                                                       uint64_t sender, DispatchCtx& ctx);
// One rendezvous message to a peer from a detached task; nothing without a
// peer entry. Never waits.
void send_rendezvous(const DispatchCtx& ctx, uint64_t node_id, const RendezvousMsg& msg);

// ---- receive path: entries owned by the punch side ----
// Until the punch side defines them, traversal_defaults.cpp holds stand-ins.

// Starts the punch toward `introduction.peer_reflex` for an accepted
// introduction from `coordinator` (solicited: no permit). Returns at once.
void schedule_punch(DispatchCtx& ctx, uint64_t coordinator, PunchIntroduce introduction,
                    std::optional<TrainSlot> permit);
// An acknowledgement from `sender` addressed to this node: completes the
// waiting rendezvous of `ack.from` when its coordinator is `sender`.
void deliver_punch_ack(DispatchCtx& ctx, uint64_t sender, const PunchAck& ack);
// A keepalive datagram from `from`: completes the punch waiting at that
// address when it expects the datagram's sender node id.
void deliver_punch_keepalive(DispatchCtx& ctx, const Keepalive& keepalive, const base::SocketAddr& from);
// Every upgrade record made examinable at once: `next_attempt` now,
// `failures` 0, `done` false; `in_flight` untouched. One shard at a time.
void reset_upgrade_records(NodeIdMap<UpgradeCacheEntry>& cache);

}  // namespace zav::zura
