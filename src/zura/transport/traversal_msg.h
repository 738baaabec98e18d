// NAT-traversal messages: the reflex probe (subprotocol 0x0D00) and the
// rendezvous messages of hole punching (subprotocol 0x0D01). Unlike every
// other mesh record these are big-endian throughout.
//
// Address form, 19 bytes: family (4 or 6), 16 address bytes in network order
// (IPv4: 4 octets then 12 zeros), port u16 big-endian. Flow info and scope id
// are not carried; a reader sets them to 0.
//
// Rendezvous messages: byte 0 is the tag and each tag has exactly one length:
//   1 PunchRequest   32: target u64, nonce u32, requester_reflex (address form)
//   2 PunchIntroduce 36: peer u64, peer_reflex (address form), fire_at_ms u64
//   3 PunchAck       21: from u64, to u64, nonce u32
//   4 PunchReject    14: target u64, nonce u32, reason u8
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/socket_addr.h"

namespace zav::zura {

inline constexpr uint16_t kSubprotocolReflex = 0x0D00;
inline constexpr uint16_t kSubprotocolRendezvous = 0x0D01;

inline constexpr size_t kAddrFormSize = 19;
inline constexpr size_t kPunchRequestSize = 32;
inline constexpr size_t kPunchIntroduceSize = 36;
inline constexpr size_t kPunchAckSize = 21;
inline constexpr size_t kPunchRejectSize = 14;
static_assert(kAddrFormSize == 1 + 16 + 2);
static_assert(kPunchRequestSize == 1 + 8 + 4 + kAddrFormSize);
static_assert(kPunchIntroduceSize == 1 + 8 + kAddrFormSize + 8);
static_assert(kPunchAckSize == 1 + 8 + 8 + 4);
static_assert(kPunchRejectSize == 1 + 8 + 4 + 1);

enum class PunchRejectReason : uint8_t {
  RateLimited = 1,
  UnknownTargetReflex = 2,
  NoSessionWithTarget = 3,
  ReflexMismatch = 4,
};

// The text a requester reports for a reason byte; "unspecified" for any
// value outside 1..4.
[[nodiscard]] std::string_view punch_reject_reason_text(uint8_t reason) noexcept;

struct PunchRequest {
  uint64_t target = 0;
  uint32_t nonce = 0;
  base::SocketAddr requester_reflex;
  friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};
struct PunchIntroduce {
  uint64_t peer = 0;
  base::SocketAddr peer_reflex;
  uint64_t fire_at_ms = 0;
  friend bool operator==(const PunchIntroduce&, const PunchIntroduce&) = default;
};
struct PunchAck {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t nonce = 0;
  friend bool operator==(const PunchAck&, const PunchAck&) = default;
};
struct PunchReject {
  uint64_t target = 0;
  uint32_t nonce = 0;
  uint8_t reason = 0;  // a PunchRejectReason, or any other byte as received
  friend bool operator==(const PunchReject&, const PunchReject&) = default;
};

// Immutable value type.
struct RendezvousMsg {
  std::variant<PunchRequest, PunchIntroduce, PunchAck, PunchReject> msg;

  // The exact byte form, allocated at its final length.
  [[nodiscard]] std::vector<uint8_t> encode() const;
  // A message only for a known tag at its exact length whose addresses carry
  // family 4 or 6; anything else (an empty payload included) is no message.
  [[nodiscard]] static std::optional<RendezvousMsg> decode(std::span<const uint8_t> payload);

  friend bool operator==(const RendezvousMsg&, const RendezvousMsg&) = default;
};

// Appends the 19-byte address form of `addr`.
void encode_addr(std::vector<uint8_t>& buffer, const base::SocketAddr& addr);
// Reads an address form; no address unless exactly 19 bytes with family 4 or 6.
[[nodiscard]] std::optional<base::SocketAddr> decode_addr(std::span<const uint8_t> form);

namespace reflex {
// The response to a reflex probe: the address form of the probe's source.
[[nodiscard]] std::vector<uint8_t> encode_response(const base::SocketAddr& addr);
// The address a response reports; payloads of any other length are ignored.
[[nodiscard]] std::optional<base::SocketAddr> decode_response(std::span<const uint8_t> payload);
}  // namespace reflex

}  // namespace zav::zura
