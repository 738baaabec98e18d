// This node's side of a hole punch: where the keepalive train may go, when
// its datagrams leave, and the datagram itself.
//
// A coordinator only relays what the two ends say about themselves, so an
// introduction's address is punched toward only when the introduced peer
// published it in its own announcement or this node reaches the peer there
// already; an address the coordinator merely names gets nothing, so no
// coordinator can aim this node's datagrams at a third party.
//
// Pure functions, apart from `punch_target_for`, which reads the peer
// table and the capability fold under their shared locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/socket_addr.h"
#include "zura/transport/traversal_msg.h"

// `schedule_punch` itself, and the keepalive delivery of the receive path,
// are declared with the other receive-path entries in traversal.h.

namespace zav::zura {

struct DispatchCtx;

inline constexpr size_t kPunchKeepaliveSize = 14;
inline constexpr uint16_t kPunchKeepaliveMagic = 0x4850;
inline constexpr base::Duration kPunchSecondShot = base::Duration::from_millis(100);
inline constexpr base::Duration kPunchThirdShot = base::Duration::from_millis(250);
inline constexpr base::Duration kPunchRepeat = base::Duration::from_millis(250);

// The wait before the first datagram: until `fire_at_ms`, none when that
// has passed, at most `punch_timeout`.
[[nodiscard]] base::Duration punch_firing_delay(uint64_t fire_at_ms, uint64_t now_ms,
                                                base::Duration punch_timeout) noexcept;

// When each datagram leaves, measured from the sender's start: the delay,
// 100 ms and 250 ms after it, then every 250 ms while less than
// `punch_timeout` has passed at the previous send.
[[nodiscard]] std::vector<base::Duration> punch_send_offsets(base::Duration delay, base::Duration punch_timeout);

// Magic, the sender's node id, a zero reserved word; little-endian.
[[nodiscard]] std::array<uint8_t, kPunchKeepaliveSize> encode_punch_keepalive(uint64_t node_id) noexcept;

// The address to punch toward for `introduction`, or nothing when the
// introduced peer neither published it nor is reached there.
[[nodiscard]] std::optional<base::SocketAddr> punch_target_for(const DispatchCtx& ctx,
                                                               const PunchIntroduce& introduction);

}  // namespace zav::zura
