// Fold dispatch: from a raw frame of subprotocol 0x1000 to at most one fold
// change. The registry peeks the kind and hands the frame to that kind's
// dispatcher, which decodes it, refuses placeholder signatures, verifies the
// signature with the sending peer's key, checks that the envelope's node id
// is that key's and that the kind is its own, and applies it.
//
// Dispatchers and the registry are safe for concurrent use; the registry is
// filled before anything routes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/compact_reader.h"
#include "base/error.h"
#include "zura/fold/fold.h"
#include "zura/identity/entity_id.h"

namespace zav::zura {

enum class WireErrorKind : uint8_t {
  Decode,                // "wire decode failed: {}"
  SignatureLength,       // "signature length {} != expected {}"
  PlaceholderSignature,  // "placeholder (all-zero) signature reached the dispatch path"
  SignatureInvalid,      // "signature verification failed"
  InvalidPublisherKey,   // "publisher public key bytes are not a valid Ed25519 point"
  NodeIdMismatch,        // "envelope node_id {} does not match publisher node_id {}"
  KindMismatch,          // "envelope kind {:#06x} does not match expected {:#06x}"
  ApplyRejected,         // "apply rejected: {}"
};

struct WireError {
  WireErrorKind kind = WireErrorKind::Decode;
  base::CompactError decode{};  // Decode
  FoldError fold{};             // ApplyRejected
  // SignatureLength: received, expected. NodeIdMismatch: envelope, derived.
  // KindMismatch: envelope, expected.
  uint64_t got = 0;
  uint64_t want = 0;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

enum class FoldRouteErrorKind : uint8_t { Wire, MissingKind, UnknownKind };

struct FoldRouteError {
  FoldRouteErrorKind kind = FoldRouteErrorKind::MissingKind;
  WireError wire{};       // Wire
  uint16_t unknown = 0;  // UnknownKind
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const FoldRouteError&, const FoldRouteError&) = default;
};

struct FoldStats {
  std::string name;
  uint64_t live = 0;
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t unchanged = 0;
  uint64_t applied = 0;
  uint64_t expired = 0;
  uint64_t removed = 0;
  uint64_t queries = 0;
  uint64_t spare7 = 0;
  uint64_t spare8 = 0;
  uint16_t kind = 0;
  bool audit_sink = false;
  friend bool operator==(const FoldStats&, const FoldStats&) = default;
};

class FoldDispatch {
 public:
  virtual ~FoldDispatch() = default;
  [[nodiscard]] virtual uint16_t kind_id() const = 0;
  [[nodiscard]] virtual base::Result<ApplyOutcome, WireError> dispatch(std::span<const uint8_t> frame,
                                                                       const EntityId& publisher) = 0;
  [[nodiscard]] virtual FoldStats stats() const = 0;
};

class FoldChannelRouter {
 public:
  virtual ~FoldChannelRouter() = default;
  [[nodiscard]] virtual base::Result<ApplyOutcome, FoldRouteError> try_route(std::span<const uint8_t> frame,
                                                                             const EntityId& publisher) = 0;
  [[nodiscard]] virtual std::vector<FoldStats> stats() const = 0;
};

namespace detail {
// The checks before apply, in order; the envelope is returned for apply.
template <class P>
[[nodiscard]] base::Result<SignedAnnouncement<P>, WireError> verify_frame(std::span<const uint8_t> frame,
                                                                          const EntityId& publisher,
                                                                          uint16_t expected_kind);
}  // namespace detail

template <class K>
class FoldDispatchAdapter final : public FoldDispatch {
 public:
  explicit FoldDispatchAdapter(std::shared_ptr<Fold<K>> fold) : fold_(std::move(fold)) {}

  [[nodiscard]] uint16_t kind_id() const override { return K::kKindId; }

  [[nodiscard]] base::Result<ApplyOutcome, WireError> dispatch(std::span<const uint8_t> frame,
                                                               const EntityId& publisher) override {
    auto env = detail::verify_frame<typename K::Payload>(frame, publisher, K::kKindId);
    if (!env) return base::fail(env.error());
    auto out = fold_->apply(std::move(*env));
    if (!out) return base::fail(WireError{.kind = WireErrorKind::ApplyRejected, .fold = out.error()});
    return *out;
  }

  [[nodiscard]] FoldStats stats() const override {
    const auto& c = fold_->stats();
    FoldStats s;
    s.name = std::string(K::kStatsName);
    s.live = c.get(kLive);
    s.inserted = c.get(kInserted);
    s.replaced = c.get(kReplaced);
    s.unchanged = c.get(kUnchanged);
    s.applied = s.inserted + s.replaced + s.unchanged;
    s.expired = c.get(kExpired);
    s.removed = c.get(kRemoved);
    s.queries = c.get(kQueries);
    s.spare7 = c.get(kSpare7);
    s.spare8 = c.get(kSpare8);
    s.kind = K::kKindId;
    s.audit_sink = fold_->has_audit_sink();
    return s;
  }

 private:
  std::shared_ptr<Fold<K>> fold_;
};

class FoldRegistry final : public FoldChannelRouter {
 public:
  // Replaces an earlier dispatcher of the same kind.
  void register_dispatch(uint16_t kind, std::shared_ptr<FoldDispatch> dispatch);

  [[nodiscard]] base::Result<ApplyOutcome, FoldRouteError> try_route(std::span<const uint8_t> frame,
                                                                     const EntityId& publisher) override;
  [[nodiscard]] std::vector<FoldStats> stats() const override;

 private:
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<uint16_t, std::shared_ptr<FoldDispatch>> by_kind_;
};

}  // namespace zav::zura
