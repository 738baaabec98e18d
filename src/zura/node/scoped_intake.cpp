#include "zura/node/scoped_intake.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "rt/runtime.h"
#include "zura/identity/entity_id.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/inbound/receive.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"

namespace zav::zura {

namespace {

// Offsets within the frame (the two frame bytes included).
constexpr size_t kOffProvider = 3;
constexpr size_t kOffFirst = 223;
constexpr size_t kOffSecond = 255;
constexpr size_t kOffSerial = 287;
constexpr size_t kOffExpiry = 295;
constexpr size_t kOffSealedLen = 327;
constexpr size_t kOffSealed = 329;

uint64_t read_u64(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

template <size_t N>
std::array<uint8_t, N> read_array(std::span<const uint8_t> b, size_t off) {
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin() + static_cast<ptrdiff_t>(off), N, a.begin());
  return a;
}

uint64_t unix_seconds() { return base::wall_now_ns() / 1'000'000'000ull; }

rt::Task<void> forward_task(NodeSender sender, std::vector<PeerRecipient> recipients, base::Bytes frame) {
  for (const auto& r : recipients) {
    auto sent = co_await send_subprotocol_to_node(sender, r.node_id, kScopedAnnouncementSubprotocol, frame);
    (void)sent;
  }
}

void handle_one(DispatchCtx& ctx, uint64_t sender, std::span<const uint8_t> event, uint64_t now) {
  auto ann = ScopedCapabilityAnnouncement::parse_frame(event);
  if (!ann) return;
  const auto input = ann->signing_input();
  if (base::ed25519_verify(ann->provider, input, ann->signature) != base::VerifyOutcome::Valid) return;
  // A first-hand copy must come from the provider's own node.
  if (ann->hop == 0 && EntityId(ann->provider).node_id() != sender) return;
  const uint64_t deadline = ann->expiry > UINT64_MAX - kScopedExpiryToleranceSecs
                                ? UINT64_MAX
                                : ann->expiry + kScopedExpiryToleranceSecs;
  if (deadline <= now) return;

  auto& gate = *ctx.org->scoped_relay_gate;
  const auto admission = gate.admit(ann->dedup, sender, ann->hop, now);
  if (admission == RelayAdmission::Refused) return;

  if (ann->hop <= kMaxRelayedScopedHop) {
    std::vector<uint8_t> relay(event.begin(), event.end());
    relay[1] = static_cast<uint8_t>(ann->hop + 1);
    forward_scoped_announcement(ctx, base::Bytes(std::move(relay)), sender);
  }
  if (admission == RelayAdmission::New && ingest_scoped_announcement(ctx, *ann, sender)) {
    gate.release(ann->dedup);
  }
}

}  // namespace

std::optional<ScopedCapabilityAnnouncement> ScopedCapabilityAnnouncement::parse_frame(
    std::span<const uint8_t> f) {
  if (f.size() < 3 || f[0] != 1) return std::nullopt;
  if (f.size() > kMaxScopedFrame || f.size() < kScopedFrameOverhead) return std::nullopt;
  if (f[2] != 1) return std::nullopt;
  const size_t n = size_t{f[kOffSealedLen]} | (size_t{f[kOffSealedLen + 1]} << 8);
  if (n < kMinScopedSealed || f.size() - kScopedFrameOverhead != n) return std::nullopt;
  ScopedCapabilityAnnouncement a{.encoding = f.subspan(2),
                                 .hop = f[1],
                                 .provider = read_array<32>(f, kOffProvider),
                                 .dedup = {},
                                 .expiry = read_u64(f, kOffExpiry),
                                 .sealed = f.subspan(kOffSealed, n),
                                 .signature = f.subspan(kOffSealed + n).first<64>()};
  a.dedup = RelayDedupKey{a.provider, read_array<32>(f, kOffFirst), read_array<32>(f, kOffSecond),
                          read_u64(f, kOffSerial)};
  return a;
}

std::vector<uint8_t> ScopedCapabilityAnnouncement::signing_input() const {
  std::vector<uint8_t> out(kScopedSigningTag.begin(), kScopedSigningTag.end());
  const auto unsigned_part = encoding.first(encoding.size() - 64);
  out.insert(out.end(), unsigned_part.begin(), unsigned_part.end());
  return out;
}

void handle_scoped_announcement(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events) {
  if (sender == 0) return;
  const uint64_t now = unix_seconds();
  for (const auto& e : events) handle_one(ctx, sender, e.span(), now);
}

void forward_scoped_announcement(const DispatchCtx& ctx, base::Bytes frame, uint64_t sender) {
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  std::vector<PeerRecipient> recipients;
  for (auto& r : snapshot_peers(*ctx.sessions, sender)) {
    if (ctx.sessions->partitioned_addrs.contains(r.addr)) continue;
    recipients.push_back(std::move(r));
  }
  if (recipients.empty()) return;
  rt::spawn(runtime, forward_task(NodeSender::of(ctx), std::move(recipients), std::move(frame))).detach();
}

bool ingest_scoped_announcement(const DispatchCtx& ctx, const ScopedCapabilityAnnouncement& /*announcement*/,
                                uint64_t /*sender*/) {
  // Only a node with an installed authority can open an audience's seal,
  // and this build installs none: the announcement is relayed, not stored.
  (void)ctx.org->node_authority.load();
  return false;
}

}  // namespace zav::zura
