#include "zura/transport/session.h"

#include <limits>
#include <vector>

#include "base/byte_io.h"
#include "base/saturating.h"
#include "zura/identity/route_hop.h"
#include "zura/transport/event_frame.h"
#include "zura/transport/heartbeat.h"

namespace zav::zura {

namespace {

// Whole seconds elapsed from `then` to `now`; nullopt when the clock reads
// earlier than `then`.
std::optional<int64_t> whole_secs_since(base::MonoTime then, base::MonoTime now) {
  if (now < then) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

bool quarantine_young(base::MonoTime recorded, base::MonoTime now) {
  auto s = whole_secs_since(recorded, now);
  return !s || *s < static_cast<int64_t>(kGrantQuarantine.secs());
}

}  // namespace

ZavSession::ZavSession(const SessionKeys& keys, const base::SocketAddr& peer_addr, size_t pool_size,
                       bool default_reliable)
    : last_seen_ns(base::current_timestamp()),
      peer_addr_(peer_addr),
      rx_cipher_(keys.rx_key.span(), keys.session_id, new_shared_counter()),
      builder_pool_(ThreadLocalPool::create(keys.tx_key.span(), keys.session_id, pool_size)),
      session_id_(keys.session_id),
      route_hop_tx_key_(keys.route_hop_tx_key),
      route_hop_rx_key_(keys.route_hop_rx_key),
      default_reliable_(default_reliable) {}

std::shared_ptr<ZavSession> ZavSession::create(const SessionKeys& keys, const base::SocketAddr& peer_addr,
                                               size_t pool_size, bool default_reliable) {
  return std::shared_ptr<ZavSession>(
      new ZavSession(keys, peer_addr, pool_size, default_reliable));
}

std::shared_ptr<StreamState> ZavSession::get_or_create(uint64_t stream_id, bool reliable) {
  return streams_.get_or_insert_with(stream_id, [&] {
    return StreamState::new_full_with_epoch(reliable, 1, kDefaultStreamWindow, 0);
  });
}

std::shared_ptr<StreamState> ZavSession::get_or_create_stream(uint64_t stream_id) {
  return get_or_create(stream_id, default_reliable_);
}

std::shared_ptr<StreamState> ZavSession::get_or_create_stream_for_packet(uint64_t stream_id,
                                                                         bool reliable) {
  return get_or_create(stream_id, reliable);
}

uint64_t ZavSession::open_stream_full(uint64_t stream_id, bool reliable, uint8_t fairness_weight,
                                      uint32_t window_bytes) {
  auto existing = streams_.read(stream_id, [](const auto& s) { return s->epoch; });
  if (existing) return *existing;
  return streams_.upsert(
      stream_id,
      [&] {
        const uint64_t epoch = next_stream_epoch_.fetch_add(1, std::memory_order_relaxed);
        return StreamState::new_full_with_epoch(reliable, fairness_weight, window_bytes, epoch);
      },
      [](const std::shared_ptr<StreamState>& s) { return s->epoch; });
}

void ZavSession::quarantine(uint64_t stream_id, base::MonoTime at) {
  grant_quarantine_.insert_or_assign(stream_id, at);
}

void ZavSession::close_stream(uint64_t stream_id) {
  if (streams_.remove(stream_id)) quarantine(stream_id, base::mono_now());
}

std::shared_ptr<StreamState> ZavSession::find_stream(uint64_t stream_id) const {
  return streams_.get(stream_id).value_or(nullptr);
}

base::Result<TxCredit, TxCreditError> ZavSession::try_acquire_tx_credit_inner(
    const std::shared_ptr<ZavSession>& session, uint64_t stream_id,
    std::optional<uint64_t> expected_epoch, uint32_t bytes) {
  struct Taken {
    uint64_t seq;
    uint64_t epoch;
  };
  std::optional<TxCreditError> refused;
  auto taken = session->streams_.read(stream_id, [&](const std::shared_ptr<StreamState>& s)
                                          -> std::optional<Taken> {
    if (expected_epoch && *expected_epoch != s->epoch) {
      refused = TxCreditError::StreamGone;
      return std::nullopt;
    }
    if (s->tx_window != 0) {
      uint32_t cur = s->tx_credit_remaining.load(std::memory_order_relaxed);
      do {
        if (cur < bytes) {
          s->backpressure_events.fetch_add(1, std::memory_order_relaxed);
          refused = TxCreditError::NoCredit;
          return std::nullopt;
        }
      } while (!s->tx_credit_remaining.compare_exchange_weak(cur, cur - bytes,
                                                             std::memory_order_relaxed));
      s->tx_bytes_reserved.fetch_add(bytes, std::memory_order_relaxed);
    }
    s->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
    return Taken{s->tx_seq.fetch_add(1, std::memory_order_relaxed), s->epoch};
  });
  if (!taken) return base::fail(TxCreditError::StreamGone);
  if (!*taken) return base::fail(*refused);
  return TxCredit{(*taken)->seq, TxSlotGuard(session, stream_id, (*taken)->epoch, bytes)};
}

void ZavSession::give_back_credit(uint64_t stream_id, uint64_t epoch, uint32_t bytes) noexcept {
  (void)streams_.read(stream_id, [&](const std::shared_ptr<StreamState>& s) {
    if (s->epoch != epoch || s->tx_window == 0) return;
    // Not capped at the window: a grant may have arrived meanwhile.
    base::saturating_add(s->tx_credit_remaining, bytes);
    base::saturating_sub(s->tx_bytes_reserved, bytes);
  });
}

bool ZavSession::has_unacked() const {
  bool any = false;
  streams_.for_each([&](uint64_t, const std::shared_ptr<StreamState>& s) {
    if (!any) any = s->with_reliability([](ReliabilityMode& r) { return r.has_pending(); });
  });
  return any;
}

bool ZavSession::is_grant_quarantined(uint64_t stream_id) {
  auto recorded = grant_quarantine_.get(stream_id);
  if (!recorded) return false;
  if (quarantine_young(*recorded, base::mono_now())) return true;
  // Only the entry just judged old: a removal recorded meanwhile stays.
  (void)grant_quarantine_.remove_if(stream_id,
                                    [&](const base::MonoTime& t) { return t == *recorded; });
  return false;
}

void ZavSession::evict_idle_streams(base::Duration idle_timeout, size_t max_streams) {
  const uint64_t now = base::current_timestamp();
  const uint64_t timeout = idle_timeout.as_nanos_saturating();
  auto idle = [&](const std::shared_ptr<StreamState>& s) {
    const uint64_t last = s->last_activity_ns.load(std::memory_order_relaxed);
    return (now > last ? now - last : 0) > timeout;
  };
  std::vector<uint64_t> victims;
  streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
    if (idle(s)) victims.push_back(id);
  });
  for (uint64_t id : victims) {
    // A stream that saw activity since it was collected is no longer idle.
    if (streams_.remove_if(id, idle)) quarantine(id, base::mono_now());
  }

  while (streams_.size() > max_streams) {
    std::optional<std::pair<uint64_t, uint64_t>> oldest;  // (id, last activity)
    streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
      const uint64_t last = s->last_activity_ns.load(std::memory_order_relaxed);
      if (!oldest || last < oldest->second) oldest = {id, last};
    });
    if (!oldest) break;
    auto removed = streams_.remove_if(oldest->first, [&](const std::shared_ptr<StreamState>& s) {
      return s->last_activity_ns.load(std::memory_order_relaxed) == oldest->second;
    });
    if (removed) quarantine(oldest->first, base::mono_now());
  }

  const base::MonoTime mono = base::mono_now();
  grant_quarantine_.retain(
      [&](uint64_t, base::MonoTime& at) { return quarantine_young(at, mono); });
}

base::Bytes ZavSession::build_heartbeat() {
  auto builder = ThreadLocalPool::get(builder_pool_);
  return seal_heartbeat(builder.builder());
}

base::Result<OpenedPacket, PacketRefusal> ZavSession::open_data_packet(const ParsedPacket& packet) {
  const ZavHeader& h = packet.header;
  if ((h.flags & (FLAG_HANDSHAKE | FLAG_HEARTBEAT)) != 0) return base::fail(PacketRefusal::NotData);
  if (packet.payload.size() != size_t{h.payload_len} + kTagSize) return base::fail(PacketRefusal::Length);
  if (h.session_id != session_id_) return base::fail(PacketRefusal::OtherSession);
  auto plain = rx_cipher_.open_fresh(h.nonce_counter, packet.aad(), packet.payload);
  if (!plain) return base::fail(plain.error());
  return OpenedPacket{h, EventFrame::read_events(*plain, h.event_count)};
}

bool ZavSession::verify_and_touch_heartbeat(const ParsedPacket& packet) {
  if (packet.payload.size() != kTagSize) return false;
  if (!rx_cipher_.open_fresh(packet.header.nonce_counter, packet.aad(), packet.payload)) return false;
  last_seen_ns.store(base::current_timestamp(), std::memory_order_relaxed);
  return true;
}

base::Result<RouteHopOpened, RouteHopError> ZavSession::open_route_hop(const base::Bytes& frame) {
  if (frame.size() < kRouteHopMinSize || base::load_le<uint16_t>(frame.data()) != kRouteHopMagic)
    return base::fail(RouteHopError::BadMagic);
  const uint8_t* p = frame.data();
  if (base::load_le<uint16_t>(p + 18) != kRoutedHeaderMagic)
    return base::fail(RouteHopError::BadInnerMagic);
  const uint64_t sid = base::load_le<uint64_t>(p + 2);
  const uint64_t c = base::load_le<uint64_t>(p + 10);
  const size_t payload_len = frame.size() - kRouteHopMinSize;
  const std::span<const uint8_t, route_hop::kRoutedHeaderSize> routed(p + 18,
                                                                     route_hop::kRoutedHeaderSize);
  const route_hop::RouteHopTag tag = route_hop::compute_tag(
      route_hop_rx_key_.span(), sid, c, routed, std::span(p + kRouteHopHeaderSize, payload_len));
  if (!base::constant_time_equal(tag, std::span(p + frame.size() - route_hop::kTagSize,
                                                route_hop::kTagSize)))
    return base::fail(RouteHopError::BadTag);

  uint8_t unlocked = 0;
  if (!hop_lock_.compare_exchange_strong(unlocked, 1, std::memory_order_acquire))
    return base::fail(RouteHopError::Busy);
  struct Unlock {
    std::atomic<uint8_t>& lock;
    ~Unlock() { lock.store(0, std::memory_order_release); }
  } unlock{hop_lock_};
  using U128 = unsigned __int128;
  if (hop_seen_any_) {
    if (c <= hop_highest_) {
      if (c == hop_highest_ || hop_highest_ - c > kRouteHopWindow)
        return base::fail(RouteHopError::Replayed);
      const U128 bit = U128{1} << (hop_highest_ - c - 1);
      if (hop_bitmap_ & bit) return base::fail(RouteHopError::Replayed);
      hop_bitmap_ |= bit;
    } else {
      const uint64_t d = c - hop_highest_;
      if (d > kRouteHopWindow) {
        hop_bitmap_ = 0;
      } else if (d == kRouteHopWindow) {
        hop_bitmap_ = U128{1} << (kRouteHopWindow - 1);
      } else {
        hop_bitmap_ = (hop_bitmap_ << d) | (U128{1} << (d - 1));
      }
      hop_highest_ = c;
    }
  } else {
    hop_highest_ = c;
    hop_seen_any_ = true;
  }

  RouteHopOpened out;
  out.payload = frame.slice(kRouteHopHeaderSize, payload_len);
  out.session_id = sid;
  out.hop_counter = c;
  out.hop_fields = base::load_le<uint32_t>(p + 20) & ~(uint32_t{0xF0} << 16);
  out.source = base::load_le<uint32_t>(p + 24);
  out.dest_node_id = base::load_le<uint64_t>(p + 28);
  return out;
}

}  // namespace zav::zura
