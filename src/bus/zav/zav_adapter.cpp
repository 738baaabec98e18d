#include "bus/zav/zav_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/id_text.h"
#include "base/text_debug.h"
#include "bus/zav/event_id.h"
#include "bus/zav/handshake_pacer.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/packet_builder.h"
#include "zura/transport/parsed_packet.h"
#include "zura/transport/session.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::bus {
namespace zav_detail {

using zura::ZavSession;
using zura::ZavSocket;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kSocketBufferSize = 64u * 1024 * 1024;
inline constexpr size_t kFramePrefix = 4;
inline constexpr size_t kMaxEventLen = zura::kMaxPayload - kFramePrefix;
// Packets sealed before they are handed to the socket together.
inline constexpr size_t kSendBatch = 64;
static_assert(kMaxEventLen == kMaxEventSize);

// Received events of one shard, oldest first. Ids are "<arrival>:<index>"
// with a per-shard arrival number, so every stream sharing the shard and
// every late packet orders after what was filed before it. They are kept as
// numbers and written out only for the events a poll returns. Events stay
// until a poll with a cursor at or past them.
struct InboundEvent {
  uint64_t arrival;
  uint64_t index;
  base::Bytes raw;
  uint64_t sequence;

  [[nodiscard]] std::pair<uint64_t, uint64_t> id() const { return {arrival, index}; }
  [[nodiscard]] std::string id_text() const { return base::decimal_pair(arrival, index); }
};

struct InboundShard {
  std::mutex mu;
  std::deque<InboundEvent> events;
  uint64_t next_arrival = 1;
};

// A handshake the responder answered: the initiation's payload, the packet
// it answered with, and the session the two made.
struct Answered {
  std::vector<uint8_t> initiation;
  base::Bytes reply;
  std::shared_ptr<ZavSession> session;
};

// Initiations of earlier sessions that are remembered, so that a replayed
// one is dropped instead of answered.
inline constexpr size_t kAnsweredHistory = 64;

struct State {
  explicit State(uint16_t n) {
    shards.reserve(n);
    for (uint16_t i = 0; i < n; ++i) shards.push_back(std::make_unique<InboundShard>());
  }
  std::vector<std::unique_ptr<InboundShard>> shards;

  std::atomic<bool> shutdown_flag{false};
  std::atomic<bool> was_shut_down{false};
  rt::Notify shutdown_notify;
  std::atomic<bool> initialized{false};
  std::atomic<uint64_t> inbound_dropped{0};

  std::shared_mutex session_mu;
  std::shared_ptr<ZavSession> session;  // the health slot

  std::mutex mu;  // guards the fields below; never held across a wait
  std::shared_ptr<ZavSocket> socket;
  std::shared_ptr<ZavSession> send_session;  // the session data travels on
  std::vector<rt::TaskHandle<void>> tasks;
  // Responder only. A fresh handshake from the peer makes a pending session,
  // which replaces the current one once a packet of the peer opens under
  // it: an initiation replayed by someone else never gets that far.
  std::optional<Answered> current_handshake;
  std::optional<Answered> pending;
  std::deque<std::vector<uint8_t>> answered;  // initiations accepted before, newest last

  HandshakePacer pacer;

  std::shared_ptr<ZavSession> current() {
    std::lock_guard lock(mu);
    return send_session;
  }
};

namespace {

AdapterError invalid(std::string detail) { return AdapterError::fatal("invalid config: " + detail); }

struct Handshaken {
  zura::SessionKeys keys;
  base::SocketAddr peer;
  // Responder: the initiation answered and the answer.
  std::vector<uint8_t> initiation;
  base::Bytes reply;
};
using HandshakeResult = base::Result<Handshaken, AdapterError>;

base::Bytes handshake_packet(std::span<const uint8_t> message) {
  std::array<uint8_t, 32> zero{};
  zura::PacketBuilder builder(zero);
  return builder.build_handshake(message);
}

// One datagram before `deadline`; nullopt when the deadline passed.
rt::Task<std::optional<base::Result<zura::Datagram, std::error_code>>> recv_before(
    std::shared_ptr<ZavSocket> sock, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    // A deadline beyond an hour is waited for in hour-long steps.
    auto left = std::min<Clock::duration>(deadline - now, std::chrono::hours(1));
    auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    auto r = co_await rt::timeout(base::Duration::from_nanos(ns), sock->recv_from());
    // A receive cut off by the deadline reports cancellation, not a failure.
    bool cut = !r || (!*r && (*r).error() == std::errc::operation_canceled);
    if (!cut) co_return std::move(*r);
  }
}

// The next handshake packet before `deadline`, from `only` when given;
// anything else is skipped. Connection "handshake timeout" or "recv failed:
// ..." when none comes.
rt::Task<base::Result<zura::ParsedPacket, AdapterError>> next_handshake_packet(std::shared_ptr<ZavSocket> sock,
                                                                             Clock::time_point deadline,
                                                                             std::optional<base::SocketAddr> only) {
  for (;;) {
    auto got = co_await recv_before(sock, deadline);
    if (!got) co_return base::fail(AdapterError::connection("handshake timeout"));
    if (!*got) co_return base::fail(AdapterError::connection("recv failed: " + got->error().message()));
    auto& [bytes, source] = **got;
    if (only && source != *only) continue;
    auto parsed = zura::ParsedPacket::parse(std::move(bytes), source);
    if (parsed && (parsed->header.flags & zura::FLAG_HANDSHAKE)) co_return std::move(*parsed);
  }
}

rt::Task<HandshakeResult> try_initiator(std::shared_ptr<ZavSocket> sock, ZavAdapterConfig cfg,
                                        base::SocketAddr peer) {
  if (!cfg.peer_static_pubkey) co_return base::fail(AdapterError::fatal("missing peer public key"));
  std::span<const uint8_t, 32> peer_pub(*cfg.peer_static_pubkey);
  auto hs = zura::NoiseHandshake::initiator_with_prologue(cfg.psk.span(), peer_pub, {});
  if (!hs) co_return base::fail(AdapterError::fatal("handshake init failed: " + hs.error().to_string()));
  auto msg = hs->write_message({});
  if (!msg) co_return base::fail(AdapterError::connection("write_message failed: " + msg.error().to_string()));
  auto pkt = handshake_packet(*msg);
  auto sent = co_await sock->send_to(pkt.span(), peer);
  if (!sent) co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));
  auto answer = co_await next_handshake_packet(sock, base::deadline_after(Clock::now(), cfg.handshake_timeout), peer);
  if (!answer) co_return base::fail(std::move(answer.error()));
  auto read = hs->read_message(answer->payload.span());
  if (!read) co_return base::fail(AdapterError::connection("read_message failed: " + read.error().to_string()));
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) co_return base::fail(AdapterError::fatal("key extraction failed: " + keys.error().to_string()));
  co_return Handshaken{std::move(*keys), peer, {}, {}};
}

struct Response {
  zura::SessionKeys keys;
  base::Bytes reply;
};

// The responder's half of a handshake for one initiation; nothing when the
// initiation does not open (garbage, another key or pre-shared key).
base::Result<std::optional<Response>, AdapterError> respond_to(const ZavAdapterConfig& cfg,
                                                               std::span<const uint8_t> initiation) {
  if (!cfg.static_keypair) return base::fail(AdapterError::fatal("missing static keypair"));
  auto hs = zura::NoiseHandshake::responder_with_prologue(cfg.psk.span(), cfg.static_keypair->private_key.span(), {});
  if (!hs) return base::fail(AdapterError::fatal("handshake init failed: " + hs.error().to_string()));
  if (!hs->read_message(initiation)) return std::optional<Response>();
  auto msg = hs->write_message({});
  if (!msg) return base::fail(AdapterError::connection("write_message failed: " + msg.error().to_string()));
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) return base::fail(AdapterError::fatal("key extraction failed: " + keys.error().to_string()));
  return std::optional<Response>(Response{std::move(*keys), handshake_packet(*msg)});
}

rt::Task<HandshakeResult> try_responder(std::shared_ptr<ZavSocket> sock, ZavAdapterConfig cfg,
                                        std::shared_ptr<State> st) {
  if (!cfg.static_keypair) co_return base::fail(AdapterError::fatal("missing static keypair"));
  auto deadline = base::deadline_after(Clock::now(), cfg.handshake_timeout);
  for (;;) {
    auto parsed = co_await next_handshake_packet(sock, deadline, std::nullopt);
    if (!parsed) co_return base::fail(std::move(parsed.error()));
    const base::SocketAddr source = parsed->source;
    if (!st->pacer.admit(source)) continue;
    auto answer = respond_to(cfg, parsed->payload.span());
    if (!answer) co_return base::fail(std::move(answer.error()));
    // An initiation that does not open is skipped so that it cannot end the
    // wait of a genuine initiator.
    if (!*answer) continue;
    auto sent = co_await sock->send_to((*answer)->reply.span(), source);
    if (!sent) co_return base::fail(AdapterError::connection("send failed: " + sent.error().message()));
    co_return Handshaken{std::move((*answer)->keys), source, parsed->payload.to_vec(), std::move((*answer)->reply)};
  }
}

rt::Task<HandshakeResult> perform_handshake(std::shared_ptr<ZavSocket> sock, ZavAdapterConfig cfg,
                                            base::SocketAddr peer, std::shared_ptr<State> st) {
  uint32_t attempts = std::max<uint32_t>(1, cfg.handshake_retries);
  for (uint32_t n = 1;; ++n) {
    // Not a conditional expression: g++ 12 mis-destroys co_await results in one.
    HandshakeResult r = base::fail(AdapterError::fatal(""));
    if (cfg.role == ZavRole::Initiator)
      r = co_await try_initiator(sock, cfg, peer);
    else
      r = co_await try_responder(sock, cfg, st);
    if (r || n >= attempts) co_return r;
    co_await rt::sleep(base::Duration::from_millis(std::min<uint64_t>(uint64_t{n} * 100, 5000)));
  }
}

void file_events(State& st, ZavSession& session, zura::OpenedPacket& opened) {
  const auto& h = opened.header;
  auto& events = opened.events;
  auto shard_id = static_cast<uint16_t>(h.stream_id % st.shards.size());
  auto now = base::current_timestamp();
  // Delivery is not gated on the stream's in-order rule: nothing in this
  // link retransmits, so a gap would hold the stream forever. The replay
  // window already drops duplicates.
  auto stream = session.get_or_create_stream(h.stream_id);
  stream->last_activity_ns.store(now, std::memory_order_relaxed);
  uint64_t seen = stream->rx_seq.load(std::memory_order_relaxed);
  while (h.sequence > seen && !stream->rx_seq.compare_exchange_weak(seen, h.sequence)) {
  }
  auto& shard = *st.shards[shard_id];
  {
    std::lock_guard lock(shard.mu);
    if (shard.events.size() + events.size() <= kMaxInboundPerShard) {
      uint64_t arrival = shard.next_arrival++;
      for (size_t i = 0; i < events.size(); ++i)
        shard.events.push_back(InboundEvent{arrival, i, std::move(events[i]), h.sequence});
    } else {
      st.inbound_dropped.fetch_add(events.size(), std::memory_order_relaxed);
    }
  }
  session.last_seen_ns.store(now, std::memory_order_relaxed);
}

// Makes `session` the one data travels on and the health slot's; the one it
// replaces is marked inactive.
void install(State& st, const std::shared_ptr<ZavSession>& session) {
  std::shared_ptr<ZavSession> old;
  {
    std::lock_guard lock(st.mu);
    old = std::exchange(st.send_session, session);
  }
  {
    std::unique_lock lock(st.session_mu);
    st.session = session;
  }
  if (old && old != session) old->active.store(false);
}

// The pending session, confirmed by a packet of its peer, becomes current.
void promote(State& st, const std::shared_ptr<ZavSession>& session) {
  {
    std::lock_guard lock(st.mu);
    if (!st.pending || st.pending->session != session) return;
    st.current_handshake = std::move(st.pending);
    st.pending.reset();
  }
  install(st, session);
}

void remember(State& st, std::vector<uint8_t> initiation) {
  st.answered.push_back(std::move(initiation));
  while (st.answered.size() > kAnsweredHistory) st.answered.pop_front();
}

// A handshake packet after the first handshake (responder only): a repeat
// of an answered initiation gets the same answer again; a fresh one from a
// holder of the keys makes a pending session; an older one is dropped.
rt::Task<void> answer_initiation(std::shared_ptr<State> st, std::shared_ptr<const ZavAdapterConfig> cfg,
                                 std::shared_ptr<ZavSocket> sock, zura::ParsedPacket p) {
  if (!st->pacer.admit(p.source)) co_return;
  std::span<const uint8_t> initiation = p.payload.span();
  auto same = [&](const std::vector<uint8_t>& v) { return std::ranges::equal(v, initiation); };
  std::optional<base::Bytes> again;
  {
    std::lock_guard lock(st->mu);
    if (st->current_handshake && same(st->current_handshake->initiation)) {
      again = st->current_handshake->reply;
    } else if (st->pending && same(st->pending->initiation)) {
      again = st->pending->reply;
    } else if (std::ranges::any_of(st->answered, same)) {
      co_return;
    }
  }
  if (again) {
    (void)co_await sock->send_to(again->span(), p.source);  // a lost answer is asked for again
    co_return;
  }
  auto answer = respond_to(*cfg, initiation);
  if (!answer || !*answer) co_return;
  auto session = ZavSession::create((*answer)->keys, p.source, cfg->packet_pool_size,
                                    cfg->reliability != ZavReliability::None);
  base::Bytes reply = (*answer)->reply;
  {
    std::lock_guard lock(st->mu);
    if (st->shutdown_flag.load()) co_return;
    remember(*st, p.payload.to_vec());
    st->pending = Answered{p.payload.to_vec(), reply, session};
  }
  (void)co_await sock->send_to(reply.span(), p.source);  // the initiator asks again if it is lost
}

// The session a packet names: the current one or the pending one.
void handle_datagram(State& st, zura::ParsedPacket& p) {
  std::shared_ptr<ZavSession> session;
  bool pending = false;
  {
    std::lock_guard lock(st.mu);
    if (st.send_session && st.send_session->session_id() == p.header.session_id) {
      session = st.send_session;
    } else if (st.pending && st.pending->session->session_id() == p.header.session_id) {
      session = st.pending->session;
      pending = true;
    }
  }
  if (!session) return;
  if (p.header.flags & zura::FLAG_HEARTBEAT) {
    // A forgery, a replay or a heartbeat from another address changes nothing.
    if (p.source != session->peer_addr() || !session->verify_and_touch_heartbeat(p)) return;
    if (pending) promote(st, session);
    return;
  }
  auto opened = session->open_data_packet(p);
  if (!opened) return;
  if (pending) promote(st, session);
  file_events(st, *session, *opened);
}

// One wait per batch the socket reads: the datagrams read with the first
// are handled without another.
rt::Task<void> receive_loop(std::weak_ptr<State> weak, std::shared_ptr<ZavSocket> sock,
                            std::shared_ptr<const ZavAdapterConfig> cfg) {
  zura::PacketReceiver rx(sock);
  for (;;) {
    auto st = weak.lock();
    if (!st) co_return;
    auto armed = st->shutdown_notify.prepare();
    if (st->shutdown_flag.load()) co_return;
    st.reset();
    auto r = co_await rt::race(rx.recv(), armed.wait());
    if (r.index() == 1) co_return;
    auto& got = std::get<0>(r);
    if (!got) continue;
    st = weak.lock();
    if (!st) co_return;
    std::optional<zura::Datagram> next(std::move(*got));
    while (next) {
      auto p = zura::ParsedPacket::parse(std::move(next->first), next->second);
      if (p && (p->header.flags & zura::FLAG_HANDSHAKE)) {
        // The initiator's handshake is over; the responder answers again.
        if (cfg->role == ZavRole::Responder) co_await answer_initiation(st, cfg, sock, std::move(*p));
      } else if (p) {
        handle_datagram(*st, *p);
      }
      if (st->shutdown_flag.load()) co_return;
      next = rx.try_next();
    }
  }
}

// Heartbeats on the current session while it is active; a session that
// replaces it gets them from the next tick.
rt::Task<void> heartbeat_loop(std::weak_ptr<State> weak, std::shared_ptr<ZavSocket> sock, base::Duration period) {
  rt::Interval ticks(period);
  for (;;) {
    auto st = weak.lock();
    if (!st) co_return;
    auto armed = st->shutdown_notify.prepare();
    st.reset();
    auto r = co_await rt::race(ticks.tick(), armed.wait());
    if (r.index() == 1) co_return;
    st = weak.lock();
    if (!st || st->shutdown_flag.load()) co_return;
    auto session = st->current();
    st.reset();
    if (!session || !session->active.load()) continue;
    auto hb = session->build_heartbeat();
    (void)co_await sock->send_to(hb.span(), session->peer_addr());  // the next tick tries again
  }
}

}  // namespace
}  // namespace zav_detail

using zav_detail::State;

ZavAdapter::ZavAdapter(ZavAdapterConfig config)
    : config_(std::move(config)), st_(std::make_shared<State>(config_.num_shards)) {}

ZavAdapter::~ZavAdapter() {
  st_->shutdown_flag.store(true);
  st_->shutdown_notify.notify_waiters();
}

base::Result<std::unique_ptr<ZavAdapter>, AdapterError> ZavAdapter::create(ZavAdapterConfig c) {
  using zav_detail::invalid;
  if (c.role == ZavRole::Responder && !c.static_keypair)
    return base::fail(invalid("responder requires static_keypair"));
  if (c.role == ZavRole::Initiator && !c.peer_static_pubkey)
    return base::fail(invalid("initiator requires peer_static_pubkey"));
  if (c.num_shards == 0) return base::fail(invalid("num_shards must be > 0"));
  if (c.packet_pool_size == 0) return base::fail(invalid("packet_pool_size must be > 0"));
  if (c.packet_pool_size > kMaxPacketPoolSize)
    return base::fail(invalid("packet_pool_size " + std::to_string(c.packet_pool_size) +
                              " exceeds upper bound " + std::to_string(kMaxPacketPoolSize)));
  if (c.handshake_retries > kMaxHandshakeRetries)
    return base::fail(invalid("handshake_retries " + std::to_string(c.handshake_retries) +
                              " exceeds upper bound " + std::to_string(kMaxHandshakeRetries)));
  if (c.heartbeat_interval.is_zero()) return base::fail(invalid("heartbeat_interval must be > 0"));
  if (c.heartbeat_interval < base::Duration::from_millis(10))
    return base::fail(invalid("heartbeat_interval " + base::duration_debug(c.heartbeat_interval) +
                              " is below the 10ms minimum"));
  if (c.session_timeout.is_zero()) return base::fail(invalid("session_timeout must be > 0"));
  if (c.session_timeout <= c.heartbeat_interval)
    return base::fail(invalid("session_timeout must be > heartbeat_interval"));
  return std::unique_ptr<ZavAdapter>(new ZavAdapter(std::move(c)));
}

uint64_t ZavAdapter::inbound_events_dropped() const { return st_->inbound_dropped.load(std::memory_order_relaxed); }

ReceiveLosses ZavAdapter::receive_losses() const {
  ReceiveLosses out;
  out.events_refused = inbound_events_dropped();
  std::shared_ptr<zura::ZavSocket> sock;
  {
    std::lock_guard lock(st_->mu);
    sock = st_->socket;
  }
  if (sock) out.datagrams_dropped = sock->receive_drops();
  return out;
}

std::optional<uint16_t> ZavAdapter::local_port() const {
  std::lock_guard lock(st_->mu);
  if (!st_->socket) return std::nullopt;
  return st_->socket->local_addr().port;
}

Task<AdapterResult> ZavAdapter::init() {
  auto st = st_;
  if (st->was_shut_down.load()) co_return base::fail(AdapterError::fatal(std::string(kZavAdapterShutDown)));
  if (st->initialized.load()) co_return AdapterResult{};
  auto opened = co_await zura::ZavSocket::with_config(config_.bind_addr, zav_detail::kSocketBufferSize,
                                                      zav_detail::kSocketBufferSize);
  if (!opened) co_return base::fail(AdapterError::connection("socket creation failed: " + opened.error().message()));
  auto sock = *opened;
  {
    std::lock_guard lock(st->mu);
    st->socket = sock;
  }
  base::SocketAddr peer{};
  if (config_.role == ZavRole::Initiator) peer = config_.peer_addr;
  auto hs = co_await zav_detail::perform_handshake(sock, config_, peer, st);
  if (!hs) co_return base::fail(std::move(hs.error()));
  auto session = zura::ZavSession::create(hs->keys, hs->peer, config_.packet_pool_size,
                                          config_.reliability != ZavReliability::None);
  if (config_.role == ZavRole::Responder) {
    std::lock_guard lock(st->mu);
    zav_detail::remember(*st, hs->initiation);
    st->current_handshake = zav_detail::Answered{std::move(hs->initiation), std::move(hs->reply), session};
  }
  zav_detail::install(*st, session);
  auto ex = co_await rt::this_task::executor;
  auto cfg = std::make_shared<const ZavAdapterConfig>(config_);
  auto rx = rt::spawn(ex, zav_detail::receive_loop(st, sock, std::move(cfg)));
  auto hb = rt::spawn(ex, zav_detail::heartbeat_loop(st, sock, config_.heartbeat_interval));
  {
    std::lock_guard lock(st->mu);
    st->tasks.push_back(std::move(rx));
    st->tasks.push_back(std::move(hb));
  }
  st->initialized.store(true);
  co_return AdapterResult{};
}

Task<AdapterResult> ZavAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  auto st = st_;
  std::shared_ptr<zura::ZavSession> session;
  std::shared_ptr<zura::ZavSocket> sock;
  {
    std::lock_guard lock(st->mu);
    session = st->send_session;
    sock = st->socket;
  }
  if (!session) co_return base::fail(AdapterError::connection("not connected"));
  if (!sock) co_return base::fail(AdapterError::connection("socket not initialized"));
  // An event that cannot fit a packet would be refused by the peer: refuse
  // the batch before anything of it is sent.
  for (const auto& e : batch->events)
    if (e.raw.size() > zav_detail::kMaxEventLen)
      co_return base::fail(AdapterError::serialization(fmt::format(
          "event of {} bytes exceeds the {}-byte packet limit", e.raw.size(), zav_detail::kMaxEventLen)));
  const uint64_t stream_id = batch->shard_id;
  const auto dest = session->peer_addr();
  auto stream = session->get_or_create_stream(stream_id);
  const bool reliable = stream->with_reliability([](zura::ReliabilityMode& m) { return m.is_reliable(); });
  const uint8_t flags = reliable ? zura::FLAG_RELIABLE : 0;
  // Packets are sealed a send batch at a time, with the builder borrowed
  // for the sealing only, then leave together.
  std::vector<base::Bytes> packets;
  std::vector<zura::OutDatagram> out;
  std::vector<std::error_code> errors;
  std::vector<base::Bytes> pending;
  pending.reserve(64);
  size_t i = 0;
  const size_t n = batch->events.size();
  while (i < n) {
    packets.clear();
    {
      auto builder = zura::ThreadLocalPool::get(session->builder_pool());
      while (i < n && packets.size() < zav_detail::kSendBatch) {
        size_t total = 0;
        pending.clear();
        while (i < n) {
          const size_t framed = batch->events[i].raw.size() + zav_detail::kFramePrefix;
          if (total + framed > zura::kMaxPayload) break;
          pending.push_back(batch->events[i].raw);
          total += framed;
          ++i;
        }
        auto s = session->get_or_create_stream(stream_id);
        s->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
        const uint64_t seq = s->tx_seq.fetch_add(1);
        packets.push_back(builder.build(stream_id, seq, pending, flags));
      }
    }
    out.clear();
    for (const auto& pkt : packets) out.push_back(zura::OutDatagram{pkt.span(), dest});
    errors.assign(out.size(), std::error_code());
    (void)co_await sock->send_batch(out, errors);  // each packet's fate is in `errors`
    for (const auto& ec : errors)
      if (ec) co_return base::fail(AdapterError::connection("send failed: " + ec.message()));
  }
  co_return AdapterResult{};
}

Task<AdapterResult> ZavAdapter::flush() { co_return AdapterResult{}; }

Task<AdapterResult> ZavAdapter::shutdown() {
  auto st = st_;
  st->was_shut_down.store(true);
  st->shutdown_flag.store(true);
  st->shutdown_notify.notify_waiters();
  {
    std::unique_lock lock(st->session_mu);
    if (st->session) st->session->active.store(false);
    st->session.reset();
  }
  std::vector<rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(st->mu);
    tasks.swap(st->tasks);
  }
  for (auto& t : tasks) (void)co_await t.join();  // a task's failure changes nothing here
  st->initialized.store(false);
  co_return AdapterResult{};
}

Task<base::Result<ShardPollResult, AdapterError>> ZavAdapter::poll_shard(uint16_t shard_id,
                                                                         std::optional<std::string> from_id,
                                                                         size_t limit) {
  ShardPollResult out;
  if (shard_id >= st_->shards.size()) co_return out;
  auto& shard = *st_->shards[shard_id];
  // A cursor is parsed once; one that is no id of ours compares as text.
  std::optional<std::pair<uint64_t, uint64_t>> after;
  if (from_id) after = zav_detail::parse_id(*from_id);
  auto is_past_cursor = [&](const zav_detail::InboundEvent& e) {
    return after ? e.id() > *after : zav_detail::event_id_gt(e.id_text(), *from_id);
  };
  std::lock_guard lock(shard.mu);
  if (from_id)
    while (!shard.events.empty() && !is_past_cursor(shard.events.front())) shard.events.pop_front();
  size_t take = std::min(limit, shard.events.size());
  out.events.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    const auto& e = shard.events[i];
    out.events.push_back(StoredEvent{e.id_text(), std::nullopt, e.raw, e.sequence, shard_id});
  }
  out.has_more = shard.events.size() > take;
  if (!out.events.empty()) out.next_id = out.events.back().id;
  co_return out;
}

Task<bool> ZavAdapter::is_healthy() {
  auto st = st_;
  if (!st->initialized.load()) co_return false;
  std::shared_ptr<zura::ZavSession> s;
  {
    std::shared_lock lock(st->session_mu);
    s = st->session;
  }
  if (!s) co_return false;
  uint64_t now = base::current_timestamp();
  uint64_t last = s->last_seen_ns.load(std::memory_order_relaxed);
  uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed > config_.session_timeout.as_nanos_saturating()) {
    std::unique_lock lock(st->session_mu);
    if (st->session) st->session->active.store(false);
    st->session.reset();
    co_return false;
  }
  co_return s->active.load();
}

}  // namespace zav::bus
