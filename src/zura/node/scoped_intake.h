// Intake of org-scoped announcements (subprotocol 0x0C04) on the receive
// loop. They are sealed for an audience, so most nodes relay them without
// being able to open them: every event is checked, passed through the
// node's relay gate, relayed within the hop horizon and, when new, offered
// to the org layer. Nothing is answered; a refused event is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "zura/node/org.h"

namespace zav::zura {

struct DispatchCtx;

inline constexpr uint16_t kScopedAnnouncementSubprotocol = 0x0C04;
inline constexpr size_t kScopedFrameOverhead = 393;  // frame bytes besides the sealed capabilities
inline constexpr size_t kMinScopedSealed = 16;
inline constexpr size_t kMaxScopedFrame = 6146;
inline constexpr uint64_t kScopedExpiryToleranceSecs = 300;
// A copy received with a hop count above this is not relayed.
inline constexpr uint8_t kMaxRelayedScopedHop = 14;
inline constexpr std::string_view kScopedSigningTag = "zav-org-scoped-ann-v1";

// The fields of a scoped announcement the relay reads, over the event's
// bytes (which must outlive it).
struct ScopedCapabilityAnnouncement {
  std::span<const uint8_t> encoding;  // frame bytes 2 .. end
  uint8_t hop = 0;
  std::array<uint8_t, 32> provider{};
  RelayDedupKey dedup;
  uint64_t expiry = 0;
  std::span<const uint8_t> sealed;
  std::span<const uint8_t, 64> signature;

  // Frame checks only (kind, version, lengths); no signature check.
  [[nodiscard]] static std::optional<ScopedCapabilityAnnouncement> parse_frame(std::span<const uint8_t> frame);
  // The tag, then the encoding without its signature.
  [[nodiscard]] std::vector<uint8_t> signing_input() const;
};

// The events of one authenticated 0x0C04 packet from `sender` (0 when the
// packet has no known sender, which drops it whole).
void handle_scoped_announcement(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events);

// Sends `frame` as one 0x0C04 event to every peer but `sender`, skipping
// partitioned peers, from a detached task; send errors are dropped.
void forward_scoped_announcement(const DispatchCtx& ctx, base::Bytes frame, uint64_t sender);

// Offers a new announcement to the org layer, which opens and stores those
// addressed to this node's organisation. True when the relay slot may be
// given back at once.
bool ingest_scoped_announcement(const DispatchCtx& ctx, const ScopedCapabilityAnnouncement& announcement,
                                uint64_t sender);

}  // namespace zav::zura
