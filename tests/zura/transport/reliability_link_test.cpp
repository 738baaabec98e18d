// A reliable stream between two sessions over a scripted lossy link, with
// the node's send path, receive path, grant drainer and retransmit loop
// modelled step by step on a manual clock (one step = 1 ms).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "base/byte_io.h"
#include "base/clock.h"
#include "zura/transport/ack_ranges.h"
#include "zura/transport/event_frame.h"
#include "zura/transport/session.h"

namespace zav::zura {
namespace {

using base::Duration;

constexpr uint64_t kSessionId = 0x5E55105E55105E55;
constexpr uint64_t kStream = 9;
constexpr uint16_t kGrant = 0x0B00, kNack = 0x0B01, kReset = 0x0B02;

SessionKeys keys(bool initiator) {
  auto k = [](uint8_t v) {
    std::array<uint8_t, 32> a;
    a.fill(v);
    return base::SecretBytes<32>(a);
  };
  SessionKeys s;
  s.tx_key = k(initiator ? 1 : 2);
  s.rx_key = k(initiator ? 2 : 1);
  s.route_hop_tx_key = k(3);
  s.route_hop_rx_key = k(3);
  s.session_id = kSessionId;
  return s;
}

base::Bytes u64s(std::initializer_list<uint64_t> vs) {
  std::vector<uint8_t> out;
  base::ByteWriter w(out);
  for (uint64_t v : vs) w.u64le(v);
  return base::Bytes(std::move(out));
}

// What the link does to one datagram.
struct Fate {
  bool drop = false;
  bool duplicate = false;
  uint64_t extra_delay_ms = 0;  // later than the datagrams behind it: reordering
};
// Decides by direction (true: sender to receiver) and per-direction index.
using Script = std::function<Fate(bool forward, uint64_t index, uint64_t now_ms)>;

// Periodic patterns per direction; 0 turns a pattern off.
struct Pattern {
  const char* name;
  uint64_t drop_every = 0, dup_every = 0, late_every = 0, late_ms = 0;
  uint64_t back_drop_every = 0, back_late_every = 0;
};

Script periodic(Pattern p) {
  return [p](bool forward, uint64_t i, uint64_t) {
    auto hit = [i](uint64_t every) { return every != 0 && i % every == every - 1; };
    Fate f;
    if (forward) {
      f.drop = hit(p.drop_every);
      f.duplicate = hit(p.dup_every);
      if (hit(p.late_every)) f.extra_delay_ms = p.late_ms;
    } else {
      f.drop = hit(p.back_drop_every);
      if (hit(p.back_late_every)) f.extra_delay_ms = 7;
    }
    return f;
  };
}

class LossyLink {
 public:
  static constexpr uint64_t kOneWayMs = 5;
  static constexpr uint64_t kRetransmitEveryMs = 25;

  LossyLink(Script script, uint32_t window, uint32_t message_size)
      : script_(std::move(script)), message_size_(message_size) {
    tx_->open_stream_full(kStream, true, 1, window);
    epoch_ = tx_->find_stream(kStream)->epoch;
  }

  // Runs until `count` messages were delivered, the sender gave up, or
  // `max_ms` passed. Messages carry their number.
  void run(uint64_t count, uint64_t max_ms) {
    for (; now_ms_ < max_ms; ++now_ms_) {
      clock_.advance(Duration::from_millis(1));
      deliver_due();
      while (next_message_ < count && try_send(next_message_)) ++next_message_;
      drain_grants();
      if (now_ms_ % kRetransmitEveryMs == 0) retransmit_tick();
      if (delivered_.size() >= count || gave_up_) break;
    }
  }

  const std::vector<uint64_t>& delivered() const { return delivered_; }
  bool gave_up() const { return gave_up_; }
  uint64_t now_ms() const { return now_ms_; }
  uint64_t longest_silence_ms() const { return longest_silence_; }
  const std::map<uint64_t, int>& sends_per_sequence() const { return sends_; }
  std::shared_ptr<StreamState> sender_stream() const { return tx_->find_stream(kStream); }
  uint64_t refused_for_credit() const { return refused_for_credit_; }

 private:
  struct Side {
    std::shared_ptr<ZavSession> session;
  };
  struct InFlight {
    uint64_t due_ms;
    uint64_t order;
    bool forward;
    base::Bytes bytes;
  };

  // The send path: ask the reliability mode, take credit for payload + 84
  // bytes, build, register the descriptor, hand the packet to the link.
  bool try_send(uint64_t n) {
    auto stream = tx_->find_stream(kStream);
    if (!stream->with_reliability([](ReliabilityMode& r) { return r.can_send(); })) return false;
    std::vector<uint8_t> body(message_size_, static_cast<uint8_t>(n));
    base::store_le(body.data(), n);
    std::vector<base::Bytes> events{base::Bytes(std::move(body))};
    const uint32_t wire = static_cast<uint32_t>(message_size_ + 4 + kPacketOverhead);
    auto credit = ZavSession::try_acquire_tx_credit_inner(tx_, kStream, epoch_, wire);
    if (!credit) {
      EXPECT_EQ(credit.error(), TxCreditError::NoCredit);
      ++refused_for_credit_;
      return false;
    }
    auto d = std::make_shared<RetransmitDescriptor>();
    d->events = events;
    d->sequence = credit->sequence;
    d->stream_id = kStream;
    d->flags = FLAG_RELIABLE;
    put(true, ThreadLocalPool::get(tx_->builder_pool()).build(kStream, d->sequence, d->events,
                                                              d->flags));
    credit->guard.disarm();
    stream->with_reliability([&](ReliabilityMode& r) { r.on_send(d); });
    ++sends_[d->sequence];
    return true;
  }

  void resend(const std::vector<RetransmitDescriptorPtr>& ds) {
    for (const auto& d : ds) {
      put(true, ThreadLocalPool::get(tx_->builder_pool())
                    .build(d->stream_id, d->sequence, d->events, d->flags));
      ++sends_[d->sequence];
    }
  }

  void control(bool forward, uint16_t subprotocol, base::Bytes event) {
    const auto& from = forward ? tx_ : rx_;
    std::vector<base::Bytes> events{std::move(event)};
    put(forward,
        ThreadLocalPool::get(from->builder_pool()).build_subprotocol(0, 0, events, 0, subprotocol));
  }

  void put(bool forward, base::Bytes bytes) {
    const uint64_t index = forward ? sent_forward_++ : sent_back_++;
    Fate f = script_(forward, index, now_ms_);
    if (f.drop) return;
    const uint64_t due = now_ms_ + kOneWayMs + f.extra_delay_ms;
    wire_.push_back({due, order_++, forward, bytes});
    if (f.duplicate) wire_.push_back({due + 1, order_++, forward, std::move(bytes)});
  }

  void deliver_due() {
    std::sort(wire_.begin(), wire_.end(), [](const InFlight& a, const InFlight& b) {
      return std::tie(a.due_ms, a.order) < std::tie(b.due_ms, b.order);
    });
    size_t n = 0;
    while (n < wire_.size() && wire_[n].due_ms <= now_ms_) ++n;
    std::vector<InFlight> due(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(n));
    wire_.erase(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(n));
    for (auto& d : due) receive(d.forward ? rx_ : tx_, d.forward, d.bytes);
  }

  // The receive order: parse, open, commit, then the packet's kind.
  void receive(const std::shared_ptr<ZavSession>& me, bool at_receiver, const base::Bytes& dgram) {
    auto p = ParsedPacket::parse(dgram, base::SocketAddr::loopback_v4(1));
    ASSERT_TRUE(p);
    auto opened = me->open_data_packet(*p);
    if (!opened && opened.error() == PacketRefusal::Replayed) return;  // a duplicated datagram
    ASSERT_TRUE(opened) << "the link never corrupts";
    auto& events = opened->events;
    if (p->header.subprotocol_id == 0) {
      ASSERT_TRUE(at_receiver);
      on_data(*p, events);
      return;
    }
    ASSERT_FALSE(at_receiver);
    for (const base::Bytes& e : events) on_control(p->header.subprotocol_id, e);
  }

  void on_data(const ParsedPacket& p, const std::vector<base::Bytes>& events) {
    auto s = rx_->get_or_create_stream_for_packet(p.header.stream_id,
                                                  (p.header.flags & FLAG_RELIABLE) != 0);
    ASSERT_TRUE(s->reliable);
    const uint64_t seq = p.header.sequence;
    auto [accepted, ack] = s->with_reliability([&](ReliabilityMode& r) {
      bool ok = r.on_receive(seq);
      return std::pair{ok, r.rx_ack_seq()};
    });
    if (accepted) {
      uint64_t cur = s->rx_seq.load();
      while (seq > cur && !s->rx_seq.compare_exchange_weak(cur, seq)) {
      }
      if (s->rx_window != 0) {
        s->rx_window_limit += p.header.payload_len + kPacketOverhead;
        s->rx_bytes_consumed += p.header.payload_len + kPacketOverhead;
      }
      for (const base::Bytes& e : events) held_[seq] = base::load_le<uint64_t>(e.data());
      last_progress_ms_ = now_ms_;
    }
    // A duplicate also asks for a grant: it means the sender missed the
    // acknowledgement, and only a grant carries one when nothing is missing.
    grant_queued_ = true;
    for (auto it = held_.begin(); it != held_.end() && it->first < ack; it = held_.erase(it))
      delivered_.push_back(it->second);
  }

  void on_control(uint16_t subprotocol, const base::Bytes& e) {
    auto s = tx_->find_stream(kStream);
    if (subprotocol == kSubprotocolStreamAckRanges) {
      auto m = StreamAckRanges::decode(e.span());
      ASSERT_TRUE(m);
      if (!s || tx_->is_grant_quarantined(m->stream_id)) return;
      s->with_reliability([&](ReliabilityMode& r) { r.on_ack_ranges(m->ack_seq, m->ranges); });
      return;
    }
    if (subprotocol == kReset) return;
    ASSERT_EQ(e.size(), 24u);
    const uint64_t id = base::load_le<uint64_t>(e.data());
    const uint64_t a = base::load_le<uint64_t>(e.data() + 8);
    const uint64_t b = base::load_le<uint64_t>(e.data() + 16);
    if (!s || id != kStream || tx_->is_grant_quarantined(id)) return;
    if (subprotocol == kGrant) {
      s->credit_grants_received++;
      if (s->tx_window != 0) {
        const uint64_t c = std::min(s->tx_bytes_reserved.load(), a);
        uint64_t granted = s->tx_bytes_granted.load();
        while (c > granted) {
          if (s->tx_bytes_granted.compare_exchange_weak(granted, c)) {
            const uint64_t diff = std::min<uint64_t>(c - granted, UINT32_MAX);
            uint32_t cur = s->tx_credit_remaining.load();
            uint32_t next;
            do {
              next = static_cast<uint32_t>(std::min<uint64_t>(cur + diff, s->tx_window));
            } while (!s->tx_credit_remaining.compare_exchange_weak(cur, next));
            break;
          }
        }
      }
      s->with_reliability([&](ReliabilityMode& r) { r.on_ack(b); });
    } else if (subprotocol == kNack) {
      resend(s->with_reliability([&](ReliabilityMode& r) { return r.on_nack({a, b}); }));
    }
  }

  // The grant drainer: the consumed total and the cumulative ack, plus a
  // NACK and ack ranges while something is missing.
  void drain_grants() {
    if (!grant_queued_) return;
    grant_queued_ = false;
    auto s = rx_->find_stream(kStream);
    auto [ack, nack, ranges] = s->with_reliability([](ReliabilityMode& r) {
      return std::tuple{r.rx_ack_seq(), r.build_nack(), r.build_ack_ranges(kMaxAckRangesSent)};
    });
    control(false, kGrant, u64s({kStream, s->rx_bytes_consumed.load(), ack}));
    s->credit_grants_sent++;
    if (nack) control(false, kNack, u64s({kStream, nack->base, nack->missing}));
    if (!ranges.empty()) control(false, kSubprotocolStreamAckRanges,
                                 StreamAckRanges{ranges, kStream, ack}.encode());
  }

  // Both sides' retransmit loop.
  void retransmit_tick() {
    auto s = tx_->find_stream(kStream);
    auto [timed_out, failed] = s->with_reliability([](ReliabilityMode& r) {
      auto t = r.get_timed_out();
      return std::pair{t, r.take_failed()};
    });
    resend(timed_out);
    if (failed) {
      gave_up_ = true;
      control(true, kReset, u64s({kStream}));
    }
    if (auto r = rx_->find_stream(kStream)) {
      auto [ack, nack, ranges] = r->with_reliability([](ReliabilityMode& m) {
        return std::tuple{m.rx_ack_seq(), m.build_nack(), m.build_ack_ranges(kMaxAckRangesSent)};
      });
      if (nack) control(false, kNack, u64s({kStream, nack->base, nack->missing}));
      if (!ranges.empty()) control(false, kSubprotocolStreamAckRanges,
                                   StreamAckRanges{ranges, kStream, ack}.encode());
    }
    longest_silence_ = std::max(longest_silence_, now_ms_ - last_progress_ms_);
  }

  base::ManualClock clock_;
  base::ClockOverride use_clock_{clock_};
  std::shared_ptr<ZavSession> tx_ =
      ZavSession::create(keys(true), base::SocketAddr::loopback_v4(2), 8, false);
  std::shared_ptr<ZavSession> rx_ =
      ZavSession::create(keys(false), base::SocketAddr::loopback_v4(1), 8, false);
  Script script_;
  uint32_t message_size_;
  uint64_t epoch_ = 0;
  uint64_t now_ms_ = 0;
  uint64_t next_message_ = 0;
  uint64_t sent_forward_ = 0, sent_back_ = 0, order_ = 0;
  std::vector<InFlight> wire_;
  std::map<uint64_t, uint64_t> held_;  // accepted, waiting for the gap below
  std::vector<uint64_t> delivered_;
  std::map<uint64_t, int> sends_;
  bool grant_queued_ = false;
  bool gave_up_ = false;
  uint64_t last_progress_ms_ = 0, longest_silence_ = 0, refused_for_credit_ = 0;
};

std::vector<uint64_t> iota(uint64_t n) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(ReliableLink, DeliversEverythingOnceAndInOrder) {
  const Pattern patterns[] = {
      {"clean"},
      {"drop every 7th", 7},
      {"drop every 5th", 5},
      {"duplicate every 5th", 0, 5},
      {"reorder every 4th by 3 ms", 0, 0, 4, 3},
      {"drop, duplicate and reorder", 9, 5, 4, 9},
      {"lossy acknowledgements", 0, 0, 0, 0, 4, 3},
      {"lossy both ways", 8, 7, 3, 12, 6, 5},
  };
  constexpr uint64_t kMessages = 2000;
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    LossyLink link(periodic(p), kDefaultStreamWindow, 500);
    link.run(kMessages, 120'000);
    EXPECT_FALSE(link.gave_up());
    ASSERT_EQ(link.delivered(), iota(kMessages)) << "after " << link.now_ms() << " ms";
    EXPECT_LT(link.longest_silence_ms(), 2500u) << "no stall longer than the largest time-out";
    auto s = link.sender_stream();
    EXPECT_EQ(s->tx_seq.load(), kMessages) << "retransmissions take no sequence numbers";
  }
}

// A window of four packets: the sender runs out of credit all the time and
// lives on grants, some of them lost, and still never stalls.
TEST(ReliableLink, SmallWindowLivesOnGrants) {
  const Pattern patterns[] = {
      {"clean"},
      {"lossy grants", 0, 0, 0, 0, 5},
      {"lossy both ways", 9, 0, 5, 6, 7, 4},
  };
  constexpr uint32_t kMessage = 200;
  constexpr uint32_t kWindow = 4 * (kMessage + 4 + kPacketOverhead);
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    LossyLink link(periodic(p), kWindow, kMessage);
    link.run(500, 120'000);
    EXPECT_FALSE(link.gave_up());
    ASSERT_EQ(link.delivered(), iota(500)) << "after " << link.now_ms() << " ms";
    EXPECT_GT(link.refused_for_credit(), 0u) << "the window did limit the sender";
    EXPECT_LT(link.longest_silence_ms(), 2500u);
    auto s = link.sender_stream();
    EXPECT_LE(s->tx_credit_remaining.load(), kWindow);
  }
}

// The path to the receiver goes dark: every unacknowledged packet is sent
// once and retransmitted exactly three times before the stream gives up.
TEST(ReliableLink, GivesUpAfterTheRetryLimit) {
  constexpr uint64_t kBlackoutAt = 300;
  LossyLink link(
      [](bool forward, uint64_t, uint64_t now) { return Fate{forward && now >= kBlackoutAt}; },
      kDefaultStreamWindow, 100);
  link.run(1'000'000, 20'000);
  ASSERT_TRUE(link.gave_up()) << "after " << link.now_ms() << " ms";
  // Each time-out is at most 2 s, checked every 25 ms: four of them.
  EXPECT_LT(link.now_ms(), kBlackoutAt + 4 * (2000 + 25));
  const uint64_t delivered = link.delivered().size();
  EXPECT_GT(delivered, 0u);
  int lost = 0;
  for (auto [seq, sends] : link.sends_per_sequence()) {
    if (seq < delivered) continue;
    ++lost;
    EXPECT_EQ(sends, 1 + ReliableStream::kMaxRetries) << "sequence " << seq;
  }
  EXPECT_GT(lost, 0);
  auto s = link.sender_stream();
  EXPECT_FALSE(s->with_reliability([](ReliabilityMode& r) { return r.has_pending(); }))
      << "every lost packet was given up";
}

}  // namespace
}  // namespace zav::zura
