// Intake of capability announcements (subprotocol 0x0C00) on the receive
// loop: every event is checked, bound to its sender, turned into a route,
// flooded on within the hop horizon, cleaned and stored in the capability
// fold. Nothing is ever answered; a refused event is skipped silently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/slot.h"

namespace zav::zura {

struct DispatchCtx;
struct CapabilitySet;
struct CapabilityAnnouncement;
namespace org {
class OrgRevocationStore;
}  // namespace org
template <class Kind>
class Fold;
struct CapabilityFoldKind;

// A copy received with a hop count above this is stored but not sent on.
inline constexpr uint8_t kMaxForwardedAnnouncementHop = 14;
inline constexpr size_t kMaxAllowListEntries = 64;
inline constexpr uint16_t kCapabilityAnnouncementSubprotocol = 0x0C00;
// A heat tag costs nothing to claim for blobs, so only this many survive.
inline constexpr size_t kMaxBlobHeatTags = 256;

// The events of one authenticated 0x0C00 packet from `sender`, in order.
void handle_capability_announcement(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events);

// Sends `bytes` as one 0x0C00 event to every peer but `sender`, the peer on
// the route back to `origin` and partitioned peers, from a detached task;
// send errors are dropped. Returns at once.
void forward_capability_announcement(const DispatchCtx& ctx, base::Bytes bytes, uint64_t origin, uint64_t sender);

// Drops every heat tag whose chain the same set does not claim with a causal
// tag; blob heat tags are kept up to kMaxBlobHeatTags.
void filter_unauthorized_heat_tags(CapabilitySet& set);

// Applies the announcement with the owner projection its certificate earns,
// then re-checks the revocation floor; the outcome is not reported.
void ingest_announcement_with_owner_projection(Fold<CapabilityFoldKind>& fold,
                                               const base::Slot<org::OrgRevocationStore>& revocation,
                                               const CapabilityAnnouncement& announcement, bool signed_);

}  // namespace zav::zura
