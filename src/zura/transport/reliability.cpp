#include "zura/transport/reliability.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/saturating.h"

namespace zav::zura {

namespace {

using Nanos = unsigned __int128;

Nanos nanos_of(base::Duration d) {
  return static_cast<Nanos>(d.secs()) * base::Duration::kNanosPerSec + d.subsec_nanos();
}

base::Duration duration_of(Nanos ns) {
  const Nanos secs = ns / base::Duration::kNanosPerSec;
  if (secs > std::numeric_limits<uint64_t>::max())
    base::fatal("BUG: retransmission timer arithmetic overflowed");
  return {static_cast<uint64_t>(secs), static_cast<uint32_t>(ns % base::Duration::kNanosPerSec)};
}

// now - then, 0 when the clock reads earlier.
base::Duration elapsed_since(base::MonoTime then, base::MonoTime now) {
  if (now <= then) return base::Duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count();
  return base::Duration::from_nanos(static_cast<uint64_t>(ns));
}

uint64_t in_flight_limit(uint32_t window_bytes) {
  return std::clamp<uint64_t>(window_bytes / ReliableStream::kBytesPerInFlightPacket,
                              ReliableStream::kMinInFlight, ReliableStream::kMaxInFlight);
}

}  // namespace

ReliableStream::ReliableStream(uint32_t window_bytes)
    : max_in_flight_(in_flight_limit(window_bytes)),
      ssthresh_(std::numeric_limits<double>::max()) {}

void ReliableStream::on_send(RetransmitDescriptorPtr descriptor) {
  // Only a caller that ignores `can_send` gets here with a full queue; the
  // oldest packet is then lost for retransmission.
  if (in_flight_.size() >= max_in_flight_) in_flight_.pop_front();
  in_flight_.push_back({base::mono_now(), std::move(descriptor), 0});
}

bool ReliableStream::on_receive(uint64_t seq) {
  const uint64_t e = rx_ack_seq_;
  if (seq < e) return false;
  if (seq == e) {
    if (seq == std::numeric_limits<uint64_t>::max()) return false;
    rx_ack_seq_ = seq + 1;
    if (!rx_ranges_.empty() && rx_ranges_.front().start == seq + 1) {
      rx_ack_seq_ = rx_ranges_.front().end;
      rx_ranges_.pop_front();
    }
    return true;
  }
  const uint64_t ahead = std::min(std::max(max_in_flight_, kMinReceiveAhead), kMaxInFlight);
  if (seq - e > ahead) return false;
  // g = number of ranges starting at or below seq.
  auto it = std::upper_bound(rx_ranges_.begin(), rx_ranges_.end(), seq,
                             [](uint64_t v, const SeqRange& r) { return v < r.start; });
  const size_t g = static_cast<size_t>(it - rx_ranges_.begin());
  if (g > 0) {
    SeqRange& p = rx_ranges_[g - 1];
    if (seq < p.end) return false;
    if (seq == p.end) {
      p.end = seq + 1;
      if (g < rx_ranges_.size() && rx_ranges_[g].start == seq + 1) {
        p.end = rx_ranges_[g].end;
        rx_ranges_.erase(rx_ranges_.begin() + static_cast<ptrdiff_t>(g));
      }
      return true;
    }
  }
  if (g < rx_ranges_.size() && rx_ranges_[g].start == seq + 1) {
    rx_ranges_[g].start = seq;
    return true;
  }
  if (rx_ranges_.size() >= kMaxRxRanges) return false;
  rx_ranges_.insert(rx_ranges_.begin() + static_cast<ptrdiff_t>(g), SeqRange{seq, seq + 1});
  return true;
}

std::optional<Nack> ReliableStream::build_nack() const {
  if (rx_ranges_.empty()) return std::nullopt;
  const uint64_t c = rx_ack_seq_;
  const uint64_t first = base::saturating_add(c, 1);   // bit 0
  const uint64_t limit = base::saturating_add(c, 65);  // one past bit 63
  uint64_t received = 0;
  bool beyond = false, stopped = false;
  for (const SeqRange& r : rx_ranges_) {
    if (r.start >= limit) {
      stopped = true;
      break;
    }
    const uint64_t lo = std::max(r.start, first) - first;
    const uint64_t hi = std::min(r.end, limit) - first;
    if (hi > lo) {
      const uint64_t span = hi - lo;
      received |= span >= 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1) << lo;
    }
    if (r.end > limit) beyond = true;
  }
  uint64_t missing;
  if (received == 0) {
    missing = ~uint64_t{0};
  } else if (stopped || beyond) {
    missing = ~received;
  } else {
    // Nothing above the highest received number is asked for.
    const int top = 63 - std::countl_zero(received);
    const uint64_t upto = top == 63 ? ~uint64_t{0} : (uint64_t{1} << (top + 1)) - 1;
    missing = upto & ~received;
  }
  return Nack{c, missing};
}

bool ReliableStream::in_peer_sack(uint64_t seq) const {
  return std::any_of(peer_sack_ranges_.begin(), peer_sack_ranges_.end(),
                     [seq](const SeqRange& r) { return r.contains(seq); });
}

std::vector<RetransmitDescriptorPtr> ReliableStream::on_nack(Nack nack) {
  std::vector<RetransmitDescriptorPtr> out;
  if (last_nack_base_ && *last_nack_base_ >= nack.base) return out;
  last_nack_base_ = nack.base;
  const base::MonoTime now = base::mono_now();
  auto resend = [&](uint64_t seq) {
    if (in_peer_sack(seq)) return;
    for (UnackedPacket& p : in_flight_) {
      if (p.descriptor->sequence == seq && p.retries < max_retries_) {
        out.push_back(p.descriptor);
        ++p.retries;
        p.sent_at = now;
        return;
      }
    }
  };
  resend(nack.base);
  for (uint64_t bits = nack.missing; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<uint64_t>(std::countr_zero(bits));
    resend(base::saturating_add(base::saturating_add(nack.base, 1), i));
  }
  if (!out.empty()) {
    cwnd_ = std::max(cwnd_ * 0.5, kMinCwnd);
    ssthresh_ = cwnd_;
  }
  return out;
}

std::vector<RetransmitDescriptorPtr> ReliableStream::get_timed_out() {
  std::vector<RetransmitDescriptorPtr> out;
  const base::MonoTime now = base::mono_now();
  std::deque<UnackedPacket> kept;
  for (UnackedPacket& p : in_flight_) {
    if (elapsed_since(p.sent_at, now) > rto_) {
      if (p.retries >= max_retries_) {
        failed_ = true;
        continue;
      }
      out.push_back(p.descriptor);
      ++p.retries;
      p.sent_at = now;
    }
    kept.push_back(std::move(p));
  }
  in_flight_.swap(kept);
  if (!out.empty()) {
    ssthresh_ = std::max(cwnd_ * 0.5, kMinCwnd);
    cwnd_ = kMinCwnd;
  }
  return out;
}

bool ReliableStream::take_failed() { return std::exchange(failed_, false); }

void ReliableStream::grow() {
  cwnd_ += ssthresh_ > cwnd_ ? 1.0 : 1.0 / cwnd_;
  cwnd_ = std::min(cwnd_, static_cast<double>(max_in_flight_));
}

void ReliableStream::on_ack(uint64_t ack_seq) {
  const base::MonoTime now = base::mono_now();
  std::optional<base::Duration> sample;
  size_t removed = 0;
  auto take = [&](const UnackedPacket& p) {
    if (p.retries == 0) sample = elapsed_since(p.sent_at, now);
    ++removed;
  };
  while (!in_flight_.empty() && in_flight_.front().descriptor->sequence < ack_seq) {
    take(in_flight_.front());
    in_flight_.pop_front();
  }
  // Packets may sit out of sequence order near the front; look a little way in.
  const size_t depth = std::min(kAckScanDepth, in_flight_.size());
  size_t w = 0;
  for (size_t r = 0; r < depth; ++r) {
    if (in_flight_[r].descriptor->sequence < ack_seq) {
      take(in_flight_[r]);
    } else {
      if (w != r) in_flight_[w] = std::move(in_flight_[r]);
      ++w;
    }
  }
  in_flight_.erase(in_flight_.begin() + static_cast<ptrdiff_t>(w),
                   in_flight_.begin() + static_cast<ptrdiff_t>(depth));
  if (sample) update_rto(*sample);
  for (size_t i = 0; i < removed; ++i) grow();
  if (last_nack_base_ && *last_nack_base_ < ack_seq) last_nack_base_.reset();
}

void ReliableStream::on_ack_ranges(uint64_t ack_seq, std::span<const SeqRange> ranges) {
  on_ack(ack_seq);
  if (ranges.empty()) return;
  peer_sack_ranges_.assign(ranges.begin(), ranges.end());
  const base::MonoTime now = base::mono_now();
  std::optional<base::Duration> sample;
  size_t removed = 0;
  std::deque<UnackedPacket> kept;
  for (UnackedPacket& p : in_flight_) {
    if (in_peer_sack(p.descriptor->sequence)) {
      if (p.retries == 0) sample = elapsed_since(p.sent_at, now);
      ++removed;
    } else {
      kept.push_back(std::move(p));
    }
  }
  in_flight_.swap(kept);
  if (sample) update_rto(*sample);
  const auto steps = std::min<size_t>(
      removed, std::max<size_t>(1, static_cast<size_t>(std::ceil(cwnd_))));
  for (size_t i = 0; i < steps; ++i) grow();
}

void ReliableStream::update_rto(base::Duration sample) {
  const Nanos r = nanos_of(sample);
  if (!srtt_) {
    srtt_ = sample;
    rttvar_ = duration_of(r / 2);
  } else {
    const Nanos s = nanos_of(*srtt_);
    const Nanos diff = s > r ? s - r : r - s;
    rttvar_ = duration_of((3 * nanos_of(rttvar_) + diff) / 4);
    srtt_ = duration_of((7 * s + r) / 8);
  }
  const base::Duration rto = duration_of(nanos_of(*srtt_) + 4 * nanos_of(rttvar_));
  rto_ = std::clamp(rto, kMinRto, kMaxRto);
}

std::vector<SeqRange> ReliableStream::build_ack_ranges(size_t max) const {
  const size_t n = std::min(max, rx_ranges_.size());
  return std::vector<SeqRange>(rx_ranges_.rbegin(), rx_ranges_.rbegin() + static_cast<ptrdiff_t>(n));
}

bool ReliableStream::can_send() const {
  return cwnd_ > static_cast<double>(in_flight_.size());
}

}  // namespace zav::zura
