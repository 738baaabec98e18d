#include "zura/subnet/control_fact.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "zura/subnet/control_fact_wire.h"
#include "zura/subnet/subnet_admission.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

namespace w = control_fact_wire;
using K = SubnetAuthErrorKind;

std::string_view control_fact_kind_text(ControlFactKind kind) noexcept {
  switch (kind) {
    case ControlFactKind::Descriptor: return "descriptor";
    case ControlFactKind::GatewayAdvertisement: return "gateway_advertisement";
    case ControlFactKind::ExportPolicy: return "export_policy";
    case ControlFactKind::RevocationFloor: return "revocation_floor";
  }
  return {};
}

namespace {

std::unexpected<SubnetAuthError> err(K k) { return base::fail(SubnetAuthError{k}); }

template <size_t N>
std::array<uint8_t, N> take(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

std::string_view label_of(uint8_t kind) {
  switch (kind) {
    case w::kKindDescriptor: return w::kDescriptorLabel;
    case w::kKindGatewayAdvertisement: return w::kGatewayAdLabel;
    case w::kKindExportPolicy: return w::kExportPolicyLabel;
    default: return w::kFloorLabel;
  }
}

// The length and version checks; for kind 3 also the entry count.
bool well_formed(std::span<const uint8_t> in) {
  if (in.empty()) return false;
  size_t want = 0;
  switch (in[w::kKind]) {
    case w::kKindDescriptor: want = w::kDescriptorSize; break;
    case w::kKindGatewayAdvertisement: want = w::kGatewayAdSize; break;
    case w::kKindRevocationFloor: want = w::kFloorSize; break;
    case w::kKindExportPolicy:
      if (in.size() < w::kExportPolicyMinSize || in[w::kVersionAt] != w::kVersion) return false;
      return in[w::kPolicyCount] <= w::kPolicyMaxEntries &&
             in.size() == w::export_policy_size(in[w::kPolicyCount]);
    default: return false;
  }
  return in.size() == want && in[w::kVersionAt] == w::kVersion;
}

ControlFactHead read_head(const uint8_t* p) {
  ControlFactHead h;
  h.authority = take<32>(p + w::kAuthority);
  h.subnet = SubnetId(base::load_le<uint32_t>(p + w::kSubnet));
  h.topology_epoch = base::load_le<uint32_t>(p + w::kTopologyEpoch);
  h.issuer = take<32>(p + w::kIssuer);
  return h;
}

uint64_t u64(const uint8_t* p, size_t at) { return base::load_le<uint64_t>(p + at); }

// (not_before, not_after) of the kinds that carry a window.
std::optional<std::pair<uint64_t, uint64_t>> window(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  if (in[0] == w::kKindGatewayAdvertisement)
    return std::pair(u64(p, w::kAdNotBefore), u64(p, w::kAdNotAfter));
  if (in[0] == w::kKindExportPolicy) {
    const size_t base = w::kPolicyEntries + 8 * size_t{in[w::kPolicyCount]};
    return std::pair(u64(p, base + 8), u64(p, base + 16));
  }
  return std::nullopt;
}

// Eviction after a floor raise moved the authority's epoch to `epoch`:
// collect under read locks, remove afterwards, so a context stored
// meanwhile at the new epoch survives.
void evict_stale(SubnetContextStore& contexts, const SubnetKey& authority, uint64_t epoch) {
  std::vector<uint64_t> stale;
  contexts.for_each([&](uint64_t peer, const VerifiedSubnetContext& c) {
    if (c.authority == authority && c.auth_epoch < epoch) stale.push_back(peer);
  });
  for (uint64_t peer : stale) (void)contexts.remove(peer);
}

}  // namespace

base::Result<ControlFactOutcome, SubnetAuthError> apply_subnet_control_fact_with(
    std::span<const uint8_t> in, std::span<const SubnetAuthorityConfig> authorities,
    SubnetControlStore& store, SubnetFloorRegistry& floors, SubnetContextStore& contexts) {
  if (!well_formed(in)) return err(K::InvalidFormat);
  const uint8_t* p = in.data();
  const uint8_t kind = in[w::kKind];
  const auto win = window(in);
  if (win && win->second <= win->first) return err(K::InvalidValidityWindow);

  const ControlFactHead head = read_head(p);
  auto auth = std::find_if(authorities.begin(), authorities.end(),
                           [&](const SubnetAuthorityConfig& a) { return a.authority == head.authority; });
  if (auth == authorities.end() || auth->roots.empty()) return err(K::UnknownAuthority);
  if (std::find(auth->roots.begin(), auth->roots.end(), head.issuer) == auth->roots.end())
    return err(K::IssuerNotAuthorized);

  const size_t sig_at = in.size() - w::kSignatureSize;
  const std::string_view label = label_of(kind);
  std::vector<uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), p + 1, p + sig_at);
  const auto signature = take<64>(p + sig_at);
  if (base::ed25519_verify(head.issuer, message, signature) != base::VerifyOutcome::Valid)
    return err(K::InvalidSignature);

  if (win) {
    const uint64_t now = base::wall_now_ns() / 1'000'000'000;
    const uint64_t earliest = win->first > w::kValiditySkewSecs ? win->first - w::kValiditySkewSecs : 0;
    const uint64_t latest = win->second > std::numeric_limits<uint64_t>::max() - w::kValiditySkewSecs
                                ? std::numeric_limits<uint64_t>::max()
                                : win->second + w::kValiditySkewSecs;
    if (now < earliest) return err(K::NotYetValid);
    if (now >= latest) return err(K::Expired);
  }

  const auto fact_kind = static_cast<ControlFactKind>(kind);
  switch (kind) {
    case w::kKindDescriptor: {
      SubnetDescriptor f{head, u64(p, w::kDescSequence), u64(p, w::kDescExtra), signature};
      return ControlFactOutcome{fact_kind, store.apply(f)};
    }
    case w::kKindGatewayAdvertisement: {
      GatewayAdvertisement f{head,         take<32>(p + w::kAdKey), u64(p, w::kAdExtra),
                             u64(p, w::kAdSequence), win->first,     win->second,
                             signature};
      return ControlFactOutcome{fact_kind, store.apply(f)};
    }
    case w::kKindExportPolicy: {
      const size_t n = in[w::kPolicyCount];
      SubnetExportPolicy f;
      f.head = head;
      f.entries.reserve(n);
      for (size_t i = 0; i < n; ++i) f.entries.push_back(u64(p, w::kPolicyEntries + 8 * i));
      f.sequence = u64(p, w::kPolicyEntries + 8 * n);
      f.not_before = win->first;
      f.not_after = win->second;
      f.signature = signature;
      return ControlFactOutcome{fact_kind, store.apply(f)};
    }
    default: {
      const uint32_t floor = base::load_le<uint32_t>(p + w::kFloorValue);
      const uint64_t sequence = u64(p, w::kFloorSequence);
      const bool changed = floors.raise_floor(head.key(), sequence, floor);
      if (changed) evict_stale(contexts, head.authority, floors.bump_auth_epoch(head.authority));
      return ControlFactOutcome{fact_kind, changed};
    }
  }
}

}  // namespace zav::zura
