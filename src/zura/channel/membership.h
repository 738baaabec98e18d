// Channel membership messages: a subscriber's Subscribe or Unsubscribe and
// the publisher's Ack, one per event payload. Byte form in
// membership_wire.h; the reader is strict, and a payload it refuses is
// dropped without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "zura/channel/channel_error.h"
#include "zura/channel/channel_name.h"

namespace zav::zura {

enum class AckReason : uint8_t {
  Unauthorized = 0,
  UnknownChannel = 1,
  RateLimited = 2,
  TooManyChannels = 3,
};

namespace membership {

// Plain value types.
struct Subscribe {
  uint64_t request_id = 0;
  ChannelName channel;
  // The byte form of a TokenChain, not interpreted here; empty travels as
  // absent.
  std::optional<std::vector<uint8_t>> token;
  std::optional<std::string> queue_group;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Unsubscribe {
  uint64_t request_id = 0;
  ChannelName channel;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct Ack {
  uint64_t request_id = 0;
  bool accepted = false;
  std::optional<AckReason> reason;
  friend bool operator==(const Ack&, const Ack&) = default;
};

}  // namespace membership

using MembershipMsg = std::variant<membership::Subscribe, membership::Unsubscribe, membership::Ack>;

enum class MembershipErrorKind : uint8_t {
  UnknownTag,
  AckLength,
  AckAccepted,
  AckReason,
  Truncated,       // the input ends inside a field
  EmptyChannel,
  NotUtf8,         // the channel name or the queue group
  InvalidChannel,  // the name breaks a naming rule: `channel` says which
  TrailingBytes,
};

// Immutable value type.
struct MembershipError {
  MembershipErrorKind kind{};
  std::string message;
  std::optional<ChannelError> channel;  // InvalidChannel

  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const MembershipError&, const MembershipError&) = default;
};

namespace membership {

// Cannot fail. A queue group longer than 255 bytes is cut to at most 255
// (at a character boundary, so the cut name still reads), a token longer
// than 65,535 bytes to 65,535.
[[nodiscard]] std::vector<uint8_t> encode(const MembershipMsg& msg);

[[nodiscard]] base::Result<MembershipMsg, MembershipError> decode(std::span<const uint8_t> bytes);

}  // namespace membership
}  // namespace zav::zura
