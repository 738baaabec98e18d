// Byte form of channel membership messages (mesh subprotocol 0x0A00),
// integers little-endian:
//
//   all          0 tag u8   1 request_id u64
//   Subscribe    9 n u8   10 name (n)   10+n t u16   12+n token (t)
//                [12+n+t g u8   13+n+t group (g)]   (only with a group)
//   Unsubscribe  9 n u8   10 name (n)                 exactly 10 + n
//   Ack          9 accepted u8 (0 or 1)   10 reason u8 (0 none, else 1 + AckReason)
//                                                     exactly 11
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::zura::membership_wire {

inline constexpr uint16_t kSubprotocol = 0x0A00;

inline constexpr uint8_t kTagSubscribe = 0;
inline constexpr uint8_t kTagUnsubscribe = 1;
inline constexpr uint8_t kTagAck = 2;

inline constexpr size_t kTag = 0;
inline constexpr size_t kRequestId = 1;
inline constexpr size_t kNameLength = 9;
inline constexpr size_t kName = 10;
inline constexpr size_t kAccepted = 9;
inline constexpr size_t kReason = 10;

inline constexpr size_t kNameHeaderSize = kName;
inline constexpr size_t kAckSize = kReason + 1;
static_assert(kNameLength == kRequestId + 8 && kNameHeaderSize == 10 && kAckSize == 11);

inline constexpr size_t kInitialCapacity = 64;
inline constexpr size_t kMaxTokenLength = UINT16_MAX;
inline constexpr size_t kMaxQueueGroupLength = UINT8_MAX;
// The largest reason byte: 1 + the last AckReason.
inline constexpr uint8_t kMaxReasonByte = 4;

}  // namespace zav::zura::membership_wire
