// Per-stream reliability: which inbound sequence numbers are new, which
// outbound packets are unacknowledged, what to send again and when, and how
// many packets may be in flight.
//
// Every operation runs under the owning stream's reliability lock
// (`StreamState::with_reliability`), so implementations are not thread-safe
// and need no locking of their own. Nothing here sends: retransmissions are
// handed to the caller as descriptors. Times come from the process's
// monotonic clock (base/clock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/duration.h"
#include "zura/transport/ack_ranges.h"

namespace zav::zura {

// What a packet carried, enough to rebuild it with a fresh nonce. Shared
// between the sender and the reliability object; immutable.
struct RetransmitDescriptor {
  std::vector<base::Bytes> events;
  uint64_t sequence = 0;
  uint64_t stream_id = 0;
  uint8_t flags = 0;
};
using RetransmitDescriptorPtr = std::shared_ptr<const RetransmitDescriptor>;

// A negative acknowledgement: `base` is missing, and bit i (least
// significant first) of `missing` asks for base + 1 + i.
struct Nack {
  uint64_t base = 0;
  uint64_t missing = 0;
  friend bool operator==(const Nack&, const Nack&) = default;
};

class ReliabilityMode {
 public:
  virtual ~ReliabilityMode() = default;

  virtual void on_send(RetransmitDescriptorPtr descriptor) = 0;
  // True when `seq` is accepted as new.
  virtual bool on_receive(uint64_t seq) = 0;
  [[nodiscard]] virtual bool is_reliable() const = 0;
  [[nodiscard]] virtual std::optional<Nack> build_nack() const = 0;
  [[nodiscard]] virtual std::vector<RetransmitDescriptorPtr> on_nack(Nack nack) = 0;
  [[nodiscard]] virtual std::vector<RetransmitDescriptorPtr> get_timed_out() = 0;
  // Whether a packet was given up since the last call; clears the flag.
  virtual bool take_failed() = 0;
  // The cumulative acknowledgement to send: every number below it arrived.
  [[nodiscard]] virtual uint64_t rx_ack_seq() const = 0;
  // Acknowledges every sequence number below `ack_seq`.
  virtual void on_ack(uint64_t ack_seq) = 0;
  virtual void on_ack_ranges(uint64_t ack_seq, std::span<const SeqRange> ranges) = 0;
  // Up to `max` received ranges, highest first.
  [[nodiscard]] virtual std::vector<SeqRange> build_ack_ranges(size_t max) const = 0;
  [[nodiscard]] virtual bool can_send() const = 0;
  [[nodiscard]] virtual bool has_pending() const = 0;
  // "fire-and-forget" or "reliable".
  [[nodiscard]] virtual std::string_view name() const = 0;
};

// Delivers everything, remembers nothing. Immutable.
class FireAndForget final : public ReliabilityMode {
 public:
  void on_send(RetransmitDescriptorPtr) override {}
  bool on_receive(uint64_t) override { return true; }
  [[nodiscard]] bool is_reliable() const override { return false; }
  [[nodiscard]] std::optional<Nack> build_nack() const override { return std::nullopt; }
  [[nodiscard]] std::vector<RetransmitDescriptorPtr> on_nack(Nack) override { return {}; }
  [[nodiscard]] std::vector<RetransmitDescriptorPtr> get_timed_out() override { return {}; }
  bool take_failed() override { return false; }
  [[nodiscard]] uint64_t rx_ack_seq() const override { return 0; }
  void on_ack(uint64_t) override {}
  void on_ack_ranges(uint64_t, std::span<const SeqRange>) override {}
  [[nodiscard]] std::vector<SeqRange> build_ack_ranges(size_t) const override { return {}; }
  [[nodiscard]] bool can_send() const override { return true; }
  [[nodiscard]] bool has_pending() const override { return false; }
  [[nodiscard]] std::string_view name() const override { return "fire-and-forget"; }
};

// Receive side: received numbers above `rx_ack_seq` as at most 32 disjoint,
// non-adjacent ascending ranges. Send side: the unacknowledged packets in
// send order, at most `max_in_flight`, a congestion window in packets, and a
// retransmission time-out estimated from round trips of packets sent once
// (RFC 6298: alpha 1/8, beta 1/4, K 4, kept within 10 ms .. 2 s). A packet
// still unacknowledged when it times out after `max_retries`
// retransmissions is dropped and the stream marked failed. Not thread-safe.
class ReliableStream final : public ReliabilityMode {
 public:
  static constexpr size_t kMaxRxRanges = 32;
  static constexpr uint64_t kMinInFlight = 32;
  static constexpr uint64_t kMaxInFlight = 16384;
  static constexpr uint64_t kBytesPerInFlightPacket = 512;
  static constexpr uint64_t kMinReceiveAhead = 64;
  static constexpr size_t kAckScanDepth = 32;
  static constexpr double kInitialCwnd = 32.0;
  static constexpr double kMinCwnd = 2.0;
  static constexpr uint8_t kMaxRetries = 3;
  static constexpr base::Duration kInitialRto = base::Duration::from_millis(50);
  static constexpr base::Duration kMinRto = base::Duration::from_millis(10);
  static constexpr base::Duration kMaxRto = base::Duration::from_secs(2);

  struct UnackedPacket {
    base::MonoTime sent_at;
    RetransmitDescriptorPtr descriptor;
    uint8_t retries = 0;
  };

  // `window_bytes` / 512, kept within 32 ..= 16384, bounds the in-flight queue.
  explicit ReliableStream(uint32_t window_bytes);

  void on_send(RetransmitDescriptorPtr descriptor) override;
  bool on_receive(uint64_t seq) override;
  [[nodiscard]] bool is_reliable() const override { return true; }
  [[nodiscard]] std::optional<Nack> build_nack() const override;
  [[nodiscard]] std::vector<RetransmitDescriptorPtr> on_nack(Nack nack) override;
  [[nodiscard]] std::vector<RetransmitDescriptorPtr> get_timed_out() override;
  bool take_failed() override;
  [[nodiscard]] uint64_t rx_ack_seq() const override { return rx_ack_seq_; }
  void on_ack(uint64_t ack_seq) override;
  void on_ack_ranges(uint64_t ack_seq, std::span<const SeqRange> ranges) override;
  [[nodiscard]] std::vector<SeqRange> build_ack_ranges(size_t max) const override;
  [[nodiscard]] bool can_send() const override;
  [[nodiscard]] bool has_pending() const override { return !in_flight_.empty(); }
  [[nodiscard]] std::string_view name() const override { return "reliable"; }

  // Folds one round-trip sample into the estimate and recomputes `rto`.
  void update_rto(base::Duration sample);

  [[nodiscard]] base::Duration rto() const noexcept { return rto_; }
  [[nodiscard]] base::Duration rttvar() const noexcept { return rttvar_; }
  [[nodiscard]] std::optional<base::Duration> srtt() const noexcept { return srtt_; }
  [[nodiscard]] double cwnd() const noexcept { return cwnd_; }
  [[nodiscard]] double ssthresh() const noexcept { return ssthresh_; }
  [[nodiscard]] uint64_t max_in_flight() const noexcept { return max_in_flight_; }
  [[nodiscard]] size_t in_flight_len() const noexcept { return in_flight_.size(); }
  [[nodiscard]] const std::deque<UnackedPacket>& in_flight() const noexcept { return in_flight_; }
  [[nodiscard]] const std::deque<SeqRange>& rx_ranges() const noexcept { return rx_ranges_; }

 private:
  // One congestion-window growth step.
  void grow();
  [[nodiscard]] bool in_peer_sack(uint64_t seq) const;

  std::optional<uint64_t> last_nack_base_;
  std::deque<SeqRange> rx_ranges_;
  std::vector<SeqRange> peer_sack_ranges_;
  std::deque<UnackedPacket> in_flight_;
  base::Duration rto_ = kInitialRto;
  base::Duration rttvar_;
  std::optional<base::Duration> srtt_;
  uint64_t rx_ack_seq_ = 0;
  uint64_t max_in_flight_;
  double cwnd_ = kInitialCwnd;
  double ssthresh_;
  bool failed_ = false;
  uint8_t max_retries_ = kMaxRetries;
};

}  // namespace zav::zura
