#include "zura/fold/dispatch.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zura/fold/wire.h"

namespace zav::zura {

std::string WireError::to_string() const {
  switch (kind) {
    case WireErrorKind::Decode:
      return fmt::format("wire decode failed: {}", decode.text());
    case WireErrorKind::SignatureLength:
      return fmt::format("signature length {} != expected {}", got, want);
    case WireErrorKind::PlaceholderSignature:
      return "placeholder (all-zero) signature reached the dispatch path";
    case WireErrorKind::SignatureInvalid:
      return "signature verification failed";
    case WireErrorKind::InvalidPublisherKey:
      return "publisher public key bytes are not a valid Ed25519 point";
    case WireErrorKind::NodeIdMismatch:
      return fmt::format("envelope node_id {} does not match publisher node_id {}", got, want);
    case WireErrorKind::KindMismatch:
      return fmt::format("envelope kind {:#06x} does not match expected {:#06x}", got, want);
    case WireErrorKind::ApplyRejected:
      return fmt::format("apply rejected: {}", fold.to_string());
  }
  return {};
}

std::string FoldRouteError::to_string() const {
  switch (kind) {
    case FoldRouteErrorKind::Wire:
      return wire.to_string();
    case FoldRouteErrorKind::MissingKind:
      return "fold frame carries no kind";
    case FoldRouteErrorKind::UnknownKind:
      return fmt::format("no fold registered for kind {}", unknown);
  }
  return {};
}

namespace detail {

template <class P>
base::Result<SignedAnnouncement<P>, WireError> verify_frame(std::span<const uint8_t> frame,
                                                            const EntityId& publisher, uint16_t expected_kind) {
  auto env = decode_envelope<P>(frame);
  if (!env) return base::fail(WireError{.kind = WireErrorKind::Decode, .decode = env.error()});
  const auto& sig = env->signature;
  if (sig.size() != fold_wire::kSignatureSize)
    return base::fail(
        WireError{.kind = WireErrorKind::SignatureLength, .got = sig.size(), .want = fold_wire::kSignatureSize});
  if (std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0; }))
    return base::fail(WireError{.kind = WireErrorKind::PlaceholderSignature});
  const auto signing = to_sign(*env);
  switch (publisher.verify_bytes(signing, std::span<const uint8_t, 64>(sig.data(), 64))) {
    case base::VerifyOutcome::Valid:
      break;
    case base::VerifyOutcome::KeyInvalid:
      return base::fail(WireError{.kind = WireErrorKind::InvalidPublisherKey});
    case base::VerifyOutcome::SignatureInvalid:
      return base::fail(WireError{.kind = WireErrorKind::SignatureInvalid});
  }
  const uint64_t derived = publisher.node_id();
  if (env->node_id != derived)
    return base::fail(WireError{.kind = WireErrorKind::NodeIdMismatch, .got = env->node_id, .want = derived});
  if (env->kind != expected_kind)
    return base::fail(WireError{.kind = WireErrorKind::KindMismatch, .got = env->kind, .want = expected_kind});
  return std::move(*env);
}

template base::Result<SignedAnnouncement<CapabilityMembership>, WireError> verify_frame<CapabilityMembership>(
    std::span<const uint8_t>, const EntityId&, uint16_t);
template base::Result<SignedAnnouncement<ReservationAnnouncement>, WireError>
verify_frame<ReservationAnnouncement>(std::span<const uint8_t>, const EntityId&, uint16_t);
template base::Result<SignedAnnouncement<IslandRecord>, WireError> verify_frame<IslandRecord>(
    std::span<const uint8_t>, const EntityId&, uint16_t);

}  // namespace detail

void FoldRegistry::register_dispatch(uint16_t kind, std::shared_ptr<FoldDispatch> dispatch) {
  std::unique_lock lk(mu_);
  by_kind_[kind] = std::move(dispatch);
}

base::Result<ApplyOutcome, FoldRouteError> FoldRegistry::try_route(std::span<const uint8_t> frame,
                                                                   const EntityId& publisher) {
  base::compact::Reader peek(frame);
  auto kind = peek.u16();
  if (!kind) return base::fail(FoldRouteError{.kind = FoldRouteErrorKind::MissingKind});
  std::shared_ptr<FoldDispatch> d;
  {
    std::shared_lock lk(mu_);
    auto it = by_kind_.find(*kind);
    if (it != by_kind_.end()) d = it->second;
  }
  if (!d) return base::fail(FoldRouteError{.kind = FoldRouteErrorKind::UnknownKind, .unknown = *kind});
  auto out = d->dispatch(frame, publisher);
  if (!out) return base::fail(FoldRouteError{.kind = FoldRouteErrorKind::Wire, .wire = out.error()});
  return *out;
}

std::vector<FoldStats> FoldRegistry::stats() const {
  std::shared_lock lk(mu_);
  std::vector<FoldStats> out;
  out.reserve(by_kind_.size());
  for (const auto& [k, d] : by_kind_) out.push_back(d->stats());
  return out;
}

}  // namespace zav::zura
